# Deploys Windows programs built against a Qt that has no windeployqt (the MinGW cross build):
# copies the programs into a folder with everything they load, found the way Windows finds it:
#   - the QML modules that the window's QML imports, as the host's qmlimportscanner lists them
#     (it follows each module's own imports), into qml/ (a module's folder without the nested
#     folders that are modules of their own, which are copied only when listed);
#   - the Qt plugins named in PLUGINS (the platform plugin, the image formats), into plugins/;
#   - every DLL that a program, a plugin or a QML module's plugin imports (objdump -p, "DLL
#     Name"), and the DLLs those import in turn, from DLL_DIRS; a DLL found in none of them is
#     the system's (KERNEL32.dll, USER32.dll, ...) and stays out;
#   - a qt.conf that points Qt at plugins/ and qml/.
# With CLEAN set the folder is emptied first, so that it holds only what this step put there.
# cmake [-DCLEAN=ON] -DPROGRAMS=a.exe|b.exe -DDESTINATION=dir -DQT_PREFIX=dir -DDLL_DIRS=dir|dir
#       -DPLUGINS=platforms/qwindows.dll|... -DQML_DIR=dir -DOBJDUMP=tool -DQMLIMPORTSCANNER=tool -P deploy_mingw.cmake
# (lists separated by "|", which survives the command lines of the build and the install step).
cmake_minimum_required(VERSION 3.25)

foreach(var PROGRAMS DLL_DIRS PLUGINS)
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

foreach(var PROGRAMS DESTINATION QT_PREFIX DLL_DIRS PLUGINS QML_DIR OBJDUMP QMLIMPORTSCANNER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "deploy_mingw.cmake: ${var} is not given")
  endif()
endforeach()

if(CLEAN)
  file(REMOVE_RECURSE "${DESTINATION}")
endif()
file(MAKE_DIRECTORY "${DESTINATION}")

# Binaries whose imports are still to be followed.
set(pending "")

foreach(program IN LISTS PROGRAMS)
  if(NOT EXISTS "${program}")
    message(FATAL_ERROR "deploy_mingw.cmake: no program ${program}")
  endif()
  file(COPY "${program}" DESTINATION "${DESTINATION}")
  list(APPEND pending "${program}")
endforeach()

foreach(plugin IN LISTS PLUGINS)
  set(source "${QT_PREFIX}/plugins/${plugin}")
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "deploy_mingw.cmake: the Qt prefix has no plugin ${plugin}")
  endif()
  get_filename_component(folder "${plugin}" DIRECTORY)
  file(COPY "${source}" DESTINATION "${DESTINATION}/plugins/${folder}")
  list(APPEND pending "${source}")
endforeach()

# The QML modules. qmlimportscanner prints a JSON list; a module of the program itself (compiled
# into it) has no path.
execute_process(
  COMMAND "${QMLIMPORTSCANNER}" -rootPath "${QML_DIR}" -importPath "${QT_PREFIX}/qml"
  OUTPUT_VARIABLE imports RESULT_VARIABLE status ERROR_VARIABLE scanner_errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "deploy_mingw.cmake: qmlimportscanner failed (${status}): ${scanner_errors}")
endif()
string(JSON count LENGTH "${imports}")
set(modules "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON type ERROR_VARIABLE no_type GET "${imports}" ${i} type)
    string(JSON path ERROR_VARIABLE no_path GET "${imports}" ${i} path)
    if(no_type OR no_path OR NOT type STREQUAL "module")
      continue()
    endif()
    file(REAL_PATH "${path}" path)
    file(REAL_PATH "${QT_PREFIX}/qml" qml_root)
    cmake_path(IS_PREFIX qml_root "${path}" NORMALIZE inside)
    if(NOT inside)
      message(FATAL_ERROR "deploy_mingw.cmake: the QML module at ${path} is not in ${qml_root}")
    endif()
    list(APPEND modules "${path}")
  endforeach()
endif()
if(NOT modules)
  message(FATAL_ERROR "deploy_mingw.cmake: qmlimportscanner found no QML module in ${QML_DIR}")
endif()
foreach(module IN LISTS modules)
  file(RELATIVE_PATH relative "${qml_root}" "${module}")
  set(target "${DESTINATION}/qml/${relative}")
  file(MAKE_DIRECTORY "${target}")
  file(GLOB entries LIST_DIRECTORIES true "${module}/*")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}")
      # A nested module comes only when it is listed itself.
      file(GLOB_RECURSE nested_qmldir "${entry}/qmldir")
      if(nested_qmldir)
        continue()
      endif()
    endif()
    file(COPY "${entry}" DESTINATION "${target}")
    if(entry MATCHES "\\.dll$")
      list(APPEND pending "${entry}")
    endif()
  endforeach()
endforeach()

# The DLL imports, followed to the end.
set(deployed_dlls "")
while(pending)
  list(POP_FRONT pending binary)
  execute_process(COMMAND "${OBJDUMP}" -p "${binary}" OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "deploy_mingw.cmake: ${OBJDUMP} could not read ${binary}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
  foreach(line IN LISTS names)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" key)
    if(key IN_LIST deployed_dlls)
      continue()
    endif()
    set(found "")
    foreach(folder IN LISTS DLL_DIRS)
      # Windows compares DLL names without case.
      file(GLOB candidates "${folder}/*.dll")
      foreach(candidate IN LISTS candidates)
        get_filename_component(candidate_name "${candidate}" NAME)
        string(TOLOWER "${candidate_name}" candidate_key)
        if(candidate_key STREQUAL key)
          set(found "${candidate}")
          break()
        endif()
      endforeach()
      if(found)
        break()
      endif()
    endforeach()
    list(APPEND deployed_dlls "${key}")
    if(found)
      file(COPY "${found}" DESTINATION "${DESTINATION}")
      list(APPEND pending "${found}")
    endif()
  endforeach()
endwhile()

file(WRITE "${DESTINATION}/qt.conf" "[Paths]\nPlugins = plugins\nQmlImports = qml\n")
message(STATUS "Deployed ${PROGRAMS} into ${DESTINATION}")
