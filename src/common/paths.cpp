/*
 * Normalises paths purely as text: CleanPath splits on '/', keeps a stack of elements and joins it
 * back, and JoinPath glues two parts with '/' and cleans the result.
 */
#include "common/paths.h"

#include <vector>

namespace zorva {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it unless that element is itself a kept "..": "a/../.."
      // gives "..", and "/.." gives "/".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r.push_back('/');
    r.append(out[k]);
  }
  // r is empty only for a relative path whose elements all cancel out, such as "a/..", which
  // becomes ".".
  if (r.empty()) r.push_back('.');  // (assigning a literal trips a false -Wrestrict in g++ 12)
  return r;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string s(dir);
  s.push_back('/');
  s.append(name);
  return CleanPath(s);
}

}  // namespace zorva
