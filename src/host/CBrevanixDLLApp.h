// The library's application object: no name, no data, and an InitInstance that
// succeeds. It stands where the framework's application object stood.
#pragma once

class CBrevanixDLLApp {
public:
  CBrevanixDLLApp() = default;
  virtual ~CBrevanixDLLApp() = default;
  virtual bool InitInstance() { return true; }
  virtual int ExitInstance() { return 0; }
};
