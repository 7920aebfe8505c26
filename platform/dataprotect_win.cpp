// Per-user data protection on Windows: DPAPI seals with keys that Windows
// derives from the user's logon and keeps in the profile, so only this user
// on this machine (or their roaming profile) can open the data.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/platform.h"

#include <climits>
#include <stdexcept>

#include <dpapi.h>

namespace platform {

std::string ProtectData(const std::string& plain) {
  if (plain.size() > ULONG_MAX) throw std::runtime_error("Data too large to seal");
  DATA_BLOB in{};
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()));
  in.cbData = DWORD(plain.size());
  DATA_BLOB out{};
  // UI_FORBIDDEN: never ask the user anything; fail instead.
  if (!::CryptProtectData(&in, L"Velmora", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    throw std::runtime_error("Cannot seal data: error " + std::to_string(::GetLastError()));
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return sealed;
}

bool UnprotectData(const std::string& sealed, std::string& plain) {
  plain.clear();
  if (sealed.empty() || sealed.size() > ULONG_MAX) return false;
  DATA_BLOB in{};
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()));
  in.cbData = DWORD(sealed.size());
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
    return false;
  plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return true;
}

} // namespace platform

#endif // _WIN32
