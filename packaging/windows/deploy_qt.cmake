# Install step on Windows, run by cmake --install and by CPack: windeployqt copies the Qt
# libraries, the platform and image format plugins and the QML modules that the window's QML
# imports (it reads them from the QML folder) next to the installed program.
# In: windeployqt (the tool), qml_dir (the window's QML sources), program (file name).
set(installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${program}")
message(STATUS "Deploying Qt next to ${installed}")
execute_process(
  COMMAND "${windeployqt}" --qmldir "${qml_dir}" --no-translations --no-system-d3d-compiler
          --no-opengl-sw "${installed}"
  COMMAND_ERROR_IS_FATAL ANY)
