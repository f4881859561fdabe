// A helper of the Windows system tests, run under Wine beside the programs it looks at:
//   window_probe start PROGRAM [ARG...]  starts PROGRAM as Explorer does, with no standard
//                                        handles, waits for it and exits with its exit status
//   window_probe text TITLE              prints the texts of the message box titled TITLE, one
//                                        a line; exit status 1 while there is none
// A program without standard handles shows what it cannot write anywhere in a message box;
// the box's text is only readable from inside Windows, through its window.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

// One argument of a command line, quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

int start(int argc, wchar_t** argv) {
  std::wstring command;
  for (int i = 2; i < argc; ++i) command += (i > 2 ? L" " : L"") + quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // The three standard handles given, and given as none.
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[2], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "window_probe: CreateProcessW failed with error %lu\n", GetLastError());
    return 125;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 125;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

BOOL CALLBACK collect_static_text(HWND child, LPARAM texts) {
  wchar_t class_name[32] = {};
  GetClassNameW(child, class_name, 32);
  if (lstrcmpiW(class_name, L"Static") != 0) return TRUE;
  const int length = GetWindowTextLengthW(child);
  if (length <= 0) return TRUE;
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(child, text.data(), length + 1)));
  reinterpret_cast<std::vector<std::wstring>*>(texts)->push_back(text);
  return TRUE;
}

int text(const wchar_t* title) {
  // #32770: the class of dialog boxes, which a message box is.
  HWND box = FindWindowW(L"#32770", title);
  if (box == nullptr) return 1;
  std::vector<std::wstring> texts;
  EnumChildWindows(box, collect_static_text, reinterpret_cast<LPARAM>(&texts));
  for (const auto& t : texts) std::printf("%s\n", utf8(t).c_str());
  std::fflush(stdout);
  return texts.empty() ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && lstrcmpW(argv[1], L"start") == 0) return start(argc, argv);
  if (argc == 3 && lstrcmpW(argv[1], L"text") == 0) return text(argv[2]);
  std::fprintf(stderr, "usage: window_probe start PROGRAM [ARG...] | text TITLE\n");
  return 2;
}
