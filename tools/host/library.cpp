#include "library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace brx::host {

namespace {
std::string ProgramDirectory() {
#if defined(_WIN32)
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  std::string p(path, n);
  size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "" : p.substr(0, slash + 1);
#else
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "" : p.substr(0, slash + 1);
#endif
}
}  // namespace

std::string Library::DefaultPath() {
#if defined(_WIN32)
  return ProgramDirectory() + "BrevanixDLL.dll";
#else
  return ProgramDirectory() + "libBrevanixDLL.so";
#endif
}

Library::~Library() {
  if (!handle_) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

bool Library::Load(const std::string& path, std::string* error) {
  path_ = path;
#if defined(_WIN32)
  // Full path: the program's own folder, never a search of PATH.
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    DWORD code = GetLastError();
    if (code == ERROR_MOD_NOT_FOUND)
      *error = "The library " + path + " was not found (Windows error 126).";
    else if (code == ERROR_BAD_EXE_FORMAT)
      *error = "The library " + path + " is not a 32-bit Windows DLL (Windows error 193).";
    else
      *error = "The library " + path + " could not be loaded (Windows error " + std::to_string(code) + ").";
    return false;
  }
  handle_ = module;
  auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
#else
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    *error = "The library " + path + " could not be loaded (" + (why ? why : "unknown reason") + ").";
    return false;
  }
  handle_ = module;
  auto find = [&](const char* name) { return dlsym(module, name); };
#endif
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    void* p = find(name);
    if (!p) missing += std::string(missing.empty() ? "" : ", ") + name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
  };
  bind(api_.InitGenericDevice, "InitGenericDevice");
  bind(api_.StartGenericDevice, "StartGenericDevice");
  bind(api_.StopGenericDevice, "StopGenericDevice");
  bind(api_.GetInterfaceVersion, "GetInterfaceVersion");
  bind(api_.GetDeviceInfo, "GetDeviceInfo");
  bind(api_.GetChannelInfo, "GetChannelInfo");
  if (!missing.empty()) {
    *error = "The library " + path + " lacks the functions " + missing + ".";
    return false;
  }
  return true;
}

std::string Library::FileVersion() const {
#if defined(_WIN32)
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &ignored);
  if (size == 0) return "";
  std::string data(size, '\0');
  if (!GetFileVersionInfoA(path_.c_str(), 0, size, &data[0])) return "";
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(&data[0], "\\", reinterpret_cast<void**>(&info), &length) || !info || length < sizeof *info)
    return "";
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
#else
  return "";
#endif
}

}  // namespace brx::host
