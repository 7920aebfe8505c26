#pragma once
// Helpers shared by the tests: temporary folders, waiting for a condition
// instead of sleeping, reading and writing whole files.

#include <chrono>
#include <functional>
#include <string>

namespace vltest {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return Dir; }
  std::string File(const std::string& name) const { return Dir + "/" + name; }

private:
  std::string Dir;
};

// Calls pump (if any) and then pred until pred holds or timeoutMs has passed.
// Returns the last value of pred.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs,
             const std::function<void()>& pump = {});

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// True when the test runs inside a private network namespace set up by
// tests/support/vlns (it exports VLNS=1 there).
bool InPrivateNetns();

} // namespace vltest
