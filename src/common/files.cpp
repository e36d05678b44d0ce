#include "common/files.h"

namespace zorva {

std::string PermissionText(mode_t mode) {
  std::string s;
  if (S_ISDIR(mode)) s.push_back('d');
  if (S_ISLNK(mode)) s.push_back('L');
  if (S_ISBLK(mode) || S_ISCHR(mode)) s.push_back('D');
  if (S_ISFIFO(mode)) s.push_back('p');
  if (S_ISSOCK(mode)) s.push_back('S');
  if (mode & S_ISUID) s.push_back('u');
  if (mode & S_ISGID) s.push_back('g');
  if (S_ISCHR(mode)) s.push_back('c');
  if (mode & S_ISVTX) s.push_back('t');
  if (s.empty()) s.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s.push_back((mode & (0400 >> i)) ? kRwx[i] : '-');
  return s;
}

}  // namespace zorva
