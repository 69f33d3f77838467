// The process and module paths that every record of the client library
// carries. The benchmarks run from a build tree, whose paths are longer than
// an installed program's; the scramble's chain and the copies follow them.
#pragma once

#include <string_view>
#include <tuple>

#include "qnstate.h"

// The paths of a program installed as /usr/sbin/TQ, with the library linked
// into it (module and process the same).
inline constexpr std::u16string_view kInstalledPath = u"/usr/sbin/TQ";

// Makes the record paths PROCESS and MODULE, as the attach would have
// measured them.
inline void QNBenchUsePaths(std::u16string_view process, std::u16string_view module) {
  for (auto [path, pszPath, pcch] :
       {std::tuple{process, g_qnProcess.szProcessPath, &g_qnProcess.cchProcessPath},
        std::tuple{module, g_qnProcess.szModulePath, &g_qnProcess.cchModulePath}}) {
    path.copy(pszPath, path.size());
    pszPath[path.size()] = 0;
    *pcch = static_cast<DWORD>(path.size());
  }
}
