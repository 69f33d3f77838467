// What the service's benchmarks share: a machine root of their own with a
// configured shared buffer, ready before the service's static objects
// attach to the logging library (a root given in VLT_ROOT is used as it is
// configured), so that records cost what they cost in production.
#pragma once

#include <filesystem>
#include <string>

#include "Globals.h"
#include "ScratchRoot.h"
#include "vlt/registry.h"
#include "vlt/text.h"

struct TQBenchMachine {
  TQBenchMachine() {
    if (root.Path().empty()) return;
    const std::string strBuffer = root.Path() + "/buffer";
    std::filesystem::create_directories(strBuffer);
    const std::u16string strValue = vlt::Utf8ToUtf16(strBuffer);
    HKEY hKey;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Quillon", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &hKey,
                        nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExW(hKey, u"IPC buffer directory", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(strValue.c_str()),
                   static_cast<DWORD>((strValue.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(hKey);
  }
  tq::testing::ScratchRoot root;
};

// Defined once per benchmark program, before every static object of the service.
#define TQ_BENCH_MACHINE() \
  __attribute__((init_priority(kInitEventTypeBaseSets - 1))) TQBenchMachine g_benchMachine
