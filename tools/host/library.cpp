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
#if defined(_WIN32)
// Texts of the host's command line and messages are in the system's ANSI code
// page; the paths themselves stay UTF-16 from end to end, so that a folder
// outside that code page loads too.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// This program's folder with a trailing separator, whatever its length; empty
// when it cannot be read (then nothing is loaded: a bare name would be
// searched for in the working directory and on PATH).
std::wstring ProgramDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);  // cut short: a longer buffer
  }
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The full path of `path` (relative to the working directory when it is
// relative), in the \\?\ form from MAX_PATH characters on, which the
// loader takes at any length.
std::wstring FullPath(const std::wstring& path) {
  if (path.empty()) return std::wstring();
  std::wstring full(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return std::wstring();
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.assign(static_cast<size_t>(n) + 1, L'\0');
    if (attempt == 3) return std::wstring();
  }
  if (full.size() < MAX_PATH || full.compare(0, 4, L"\\\\?\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}
#else
std::string ProgramDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "" : p.substr(0, slash + 1);
}
#endif
}  // namespace

Library::~Library() {
  if (!handle_) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

bool Library::LoadBeside(std::string* error) {
#if defined(_WIN32)
  const std::wstring directory = ProgramDirectory();
  if (directory.empty()) {
    *error = "The folder of this program could not be read, so the library beside it cannot be found.";
    return false;
  }
  return LoadFile(directory + L"BrevanixDLL.dll", error);
#else
  const std::string directory = ProgramDirectory();
  if (directory.empty()) {
    *error = "The folder of this program could not be read, so the library beside it cannot be found.";
    return false;
  }
  return Load(directory + "libBrevanixDLL.so", error);
#endif
}

#if defined(_WIN32)
bool Library::Load(const std::string& path, std::string* error) { return LoadFile(Widen(path), error); }

bool Library::LoadFile(const std::wstring& path, std::string* error) {
  widePath_ = FullPath(path);
  path_ = Narrow(widePath_.empty() ? path : widePath_);
  if (widePath_.empty()) {
    *error = "The library path " + path_ + " is not a valid path.";
    return false;
  }
  // By full path only; its own imports from its folder and the system's
  // safe set. Systems without those flags refuse them (error 87): there the
  // full path with the altered search order, which searches the DLL's folder
  // in place of this program's.
  HMODULE module =
      LoadLibraryExW(widePath_.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module && GetLastError() == ERROR_INVALID_PARAMETER)
    module = LoadLibraryExW(widePath_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const std::string& shown = path_;
  if (!module) {
    DWORD code = GetLastError();
    if (code == ERROR_MOD_NOT_FOUND)
      *error = "The library " + shown + " was not found (Windows error 126).";
    else if (code == ERROR_BAD_EXE_FORMAT)
      *error = "The library " + shown + " is not a 32-bit Windows DLL (Windows error 193).";
    else
      *error = "The library " + shown + " could not be loaded (Windows error " + std::to_string(code) + ").";
    return false;
  }
  handle_ = module;
  auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
#else
bool Library::Load(const std::string& path, std::string* error) {
  // A name without a slash would be searched for (LD_LIBRARY_PATH, the
  // system's folders): it means the file in the working directory.
  path_ = path.find('/') == std::string::npos ? "./" + path : path;
  void* module = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    *error = "The library " + path_ + " could not be loaded (" + (why ? why : "unknown reason") + ").";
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
    *error = "The library " + path_ + " lacks the functions " + missing + ".";
    return false;
  }
  return true;
}

std::string Library::FileVersion() const {
#if defined(_WIN32)
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(widePath_.c_str(), &ignored);
  if (size == 0) return "";
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(widePath_.c_str(), 0, size, &data[0])) return "";
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(&data[0], L"\\", reinterpret_cast<void**>(&info), &length) || !info || length < sizeof *info)
    return "";
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
#else
  return "";
#endif
}

}  // namespace brx::host
