// Files and folders: what both hosts share.
#include "host.h"

#include <string>

bool host_mkdirs(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  if (host_is_dir(path)) return true;
  std::string prefix(path);
  // Create each parent from the top, skipping the root's own separators (and, on
  // Windows, a drive such as "C:"); parents that exist already are left as they are.
  std::size_t i = 0;
  while (i < prefix.size() && host_is_path_sep(prefix[i])) ++i;
  for (; i < prefix.size(); ++i) {
    if (!host_is_path_sep(prefix[i]) || host_is_path_sep(prefix[i - 1])) continue;
    if (prefix[i - 1] == ':') continue;
    std::string parent = prefix.substr(0, i);
    if (!host_is_dir(parent.c_str())) host_mkdir(parent.c_str());
  }
  return host_mkdir(path);
}
