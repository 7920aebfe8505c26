#pragma once
// What this build was configured with (update/buildkey.cpp.in, filled in by
// update/CMakeLists.txt): the public key that signs update manifests, as 64
// hex digits or empty (then no manifest is accepted), the update server, and
// the project version. Only the update library reads these; everything else
// asks it.

namespace buildkey {

extern const char* const UpdatePublicKeyHex;
extern const char* const UpdateServer;
// project()'s VERSION in the top CMakeLists.txt, "1.2.3".
extern const char* const Version;

} // namespace buildkey
