// drive_type_probe ROOT: the exit status is what GetDriveTypeW answers for ROOT ("E:\"), so the
// Wine fixture can wait until the prefix's mount manager serves the drive types it was given.
#include <windows.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 100;
  const std::string root = argv[1];
  const std::wstring wide(root.begin(), root.end());
  return static_cast<int>(GetDriveTypeW(wide.c_str()));
}
