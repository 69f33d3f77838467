// Modules and memory regions, from the dynamic linker and the kernel.
//
// A module's handle is its load base: the start of its mapping, as the
// dynamic linker records it (dladdr's dli_fbase, and the lowest PT_LOAD
// segment of dl_iterate_phdr rounded down to a page, which are the same
// address). The program's path comes from /proc/self/exe, since the linker
// keeps no name for it; the path of a shared library is the one the linker
// loaded it from. VirtualQuery reads the region from /proc/self/maps and asks
// dladdr whether a module holds it.
#include "internal/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "vlt/error.h"
#include "vlt/text.h"

namespace {

struct LoadedModule {
  HMODULE handle = nullptr;
  std::string path;
};

std::string ReadProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

const std::string& ProgramPath() {
  static const std::string path = ReadProgramPath();
  return path;
}

std::string AbsolutePath(const char* name) {
  if (name[0] == '/') return name;
  char buf[PATH_MAX];
  return realpath(name, buf) != nullptr ? std::string(buf) : std::string(name);
}

// Calls VISIT for each loaded module (the program first) until it returns
// true; returns whether one did.
template <class Visit>
bool ForEachModule(Visit visit) {
  auto callback = [](dl_phdr_info* info, size_t, void* data) -> int {
    ElfW(Addr) lowest = ~ElfW(Addr){0};
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
      if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
        lowest = info->dlpi_phdr[i].p_vaddr;
    if (lowest == ~ElfW(Addr){0}) return 0;
    auto page = static_cast<ElfW(Addr)>(sysconf(_SC_PAGESIZE));
    LoadedModule module;
    module.handle = reinterpret_cast<HMODULE>(info->dlpi_addr + (lowest & ~(page - 1)));
    bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    module.path = program ? ProgramPath() : AbsolutePath(info->dlpi_name);
    return (*static_cast<Visit*>(data))(module) ? 1 : 0;
  };
  return dl_iterate_phdr(callback, &visit) != 0;
}

bool FindModule(HMODULE handle, LoadedModule* found) {
  if (handle == nullptr) handle = vlt::internal::ProgramModule();
  return ForEachModule([&](const LoadedModule& m) {
    if (m.handle != handle) return false;
    *found = m;
    return true;
  });
}

// The Windows contract of GetModuleFileName on a path of either width.
template <class Char>
DWORD CopyCut(std::basic_string_view<Char> path, Char* out, DWORD nSize) {
  if (nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < nSize) {
    std::memcpy(out, path.data(), path.size() * sizeof(Char));
    out[path.size()] = 0;
    return static_cast<DWORD>(path.size());
  }
  std::memcpy(out, path.data(), (nSize - 1) * sizeof(Char));
  out[nSize - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}

bool ModulePath(HMODULE hModule, void* lpFilename, std::string* path) {
  LoadedModule module;
  if (lpFilename == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!FindModule(hModule, &module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  *path = module.path;
  return true;
}

HMODULE ModuleNamed(std::string_view name) {
  HMODULE handle = nullptr;
  ForEachModule([&](const LoadedModule& m) {
    size_t slash = m.path.find_last_of('/');
    std::string_view file_name = slash == std::string::npos
                                     ? std::string_view(m.path)
                                     : std::string_view(m.path).substr(slash + 1);
    if (m.path != name && file_name != name) return false;
    handle = m.handle;
    return true;
  });
  if (handle == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return handle;
}

// One line of /proc/self/maps.
struct Mapping {
  UINT_PTR start = 0;
  UINT_PTR end = 0;
  char perms[5] = {};
  std::string path;
};

bool ParseMapping(const std::string& line, Mapping* m) {
  char* rest = nullptr;
  m->start = std::strtoull(line.c_str(), &rest, 16);
  if (*rest != '-') return false;
  m->end = std::strtoull(rest + 1, &rest, 16);
  if (*rest != ' ' || std::strlen(rest) < 5) return false;
  std::memcpy(m->perms, rest + 1, 4);
  // Fields: perms offset dev inode path; the path may hold blanks.
  size_t pos = line.find('/');
  size_t bracket = line.find('[');
  m->path = pos != std::string::npos       ? line.substr(pos)
            : bracket != std::string::npos ? line.substr(bracket)
                                           : std::string();
  return true;
}

// What /proc/self/maps says about ADDRESS: the mapping that holds it
// (true), or else (false) in *NEXT_START where the next mapping above it
// starts, 0 when none does.
bool MappingAt(UINT_PTR address, Mapping* found, UINT_PTR* next_start) {
  *next_start = 0;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  Mapping m;
  while (std::getline(maps, line)) {
    if (!ParseMapping(line, &m) || m.end <= address) continue;
    if (m.start > address) {
      *next_start = m.start;
      return false;
    }
    *found = std::move(m);
    return true;
  }
  return false;
}

DWORD ProtectionOf(const char* perms) {
  bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

}  // namespace

namespace vlt::internal {

HMODULE ModuleContaining(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE ProgramModule() {
  static const HMODULE program =
      ModuleContaining(reinterpret_cast<const void*>(getauxval(AT_PHDR)));
  return program;
}

}  // namespace vlt::internal

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!ModulePath(hModule, lpFilename, &path)) return 0;
  return CopyCut<char>(path, lpFilename, nSize);
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!ModulePath(hModule, lpFilename, &path)) return 0;
  return CopyCut<WCHAR>(vlt::Utf8ToUtf16(path), lpFilename, nSize);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  if (lpModuleName == nullptr) return vlt::internal::ProgramModule();
  return ModuleNamed(lpModuleName);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return vlt::internal::ProgramModule();
  return ModuleNamed(vlt::Utf16ToUtf8(lpModuleName));
}

SIZE_T VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength) {
  if (lpBuffer == nullptr || dwLength < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto page = static_cast<UINT_PTR>(sysconf(_SC_PAGESIZE));
  auto address = reinterpret_cast<UINT_PTR>(lpAddress);
  UINT_PTR base = address & ~(page - 1);

  MEMORY_BASIC_INFORMATION info{};
  info.BaseAddress = reinterpret_cast<PVOID>(base);
  Mapping m;
  UINT_PTR next_start;
  UINT_PTR region_end;
  if (!MappingAt(address, &m, &next_start)) {
    // The free gap up to the next mapping.
    info.State = MEM_FREE;
    info.Protect = PAGE_NOACCESS;
    region_end = next_start != 0 ? next_start : ~UINT_PTR{0} & ~(page - 1);
  } else {
    region_end = m.end;
    info.State = MEM_COMMIT;
    info.Protect = ProtectionOf(m.perms);
    if (HMODULE module = vlt::internal::ModuleContaining(lpAddress)) {
      info.AllocationBase = module;
      info.AllocationProtect = PAGE_EXECUTE_WRITECOPY;
      info.Type = MEM_IMAGE;
    } else {
      info.AllocationBase = reinterpret_cast<PVOID>(m.start);
      info.AllocationProtect = info.Protect;
      info.Type = !m.path.empty() && m.path[0] == '/' ? MEM_MAPPED : MEM_PRIVATE;
    }
  }
  info.RegionSize = region_end - base;
  *lpBuffer = info;
  return sizeof(MEMORY_BASIC_INFORMATION);
}
