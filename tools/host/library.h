// Loads BrevanixDLL the way a host does, by name at run time, and resolves
// its six functions.
#pragma once

#include <string>

#include "BrevanixDLL.h"

namespace brx::host {

struct BrevanixApi {
  PFN_InitGenericDevice InitGenericDevice = nullptr;
  PFN_StartGenericDevice StartGenericDevice = nullptr;
  PFN_StopGenericDevice StopGenericDevice = nullptr;
  PFN_GetInterfaceVersion GetInterfaceVersion = nullptr;
  PFN_GetDeviceInfo GetDeviceInfo = nullptr;
  PFN_GetChannelInfo GetChannelInfo = nullptr;
};

class Library {
public:
  Library() = default;
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The library beside this program, BrevanixDLL.dll (libBrevanixDLL.so
  // natively), by the program's full path of any length.
  bool LoadBeside(std::string* error);
  // The library at `path` (on Windows in the ANSI code page, as the command
  // line gives it), made a full path: a bare name is the file in the working
  // directory, never a search.
  bool Load(const std::string& path, std::string* error);
  const BrevanixApi& api() const { return api_; }
  // The path loaded, for messages.
  const std::string& path() const { return path_; }
  // The file version from the library's version resource ("1.0.0.1"); empty
  // where the file has none (the native build).
  std::string FileVersion() const;

private:
#if defined(_WIN32)
  bool LoadFile(const std::wstring& path, std::string* error);
  std::wstring widePath_;
#endif
  void* handle_ = nullptr;
  std::string path_;
  BrevanixApi api_;
};

}  // namespace brx::host
