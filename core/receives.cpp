/*
 * Tracks incoming transfers by id: the path each one holds, the details stored on acceptance until
 * they are taken, and the ids marked cancelled or broken. Taking the details leaves the path
 * reserved, so other receives keep off it until Release. One mutex guards all of this; the Locked
 * helpers expect the caller to hold it, because std::mutex cannot be locked twice by one thread.
 */
#include "core/receives.h"

#include "core/savefile.h"
#include "platform/platform.h"

std::string TReceiveRegistry::Reserve(const std::string& transferId, const std::string& savePath) {
  // A path the caller picked although something is there is to be replaced;
  // a free one stays free of anything but this receive.
  const bool replace = platform::EntryExists(savePath);
  std::string path = savePath;
  // The disk search runs without the lock, so another receive may claim the found name meanwhile;
  // each candidate is therefore checked again and recorded under a single lock.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(Lock);
      if (!heldLocked(path, transferId)) {
        // Permission to replace covers only the path the caller picked: if that is held and a
        // fallback name is used, the flag is false.
        ReservedPaths[transferId] = {path, replace && path == savePath};
        return path;
      }
    }
    // Another receive goes there: the next name that is free on disk and
    // not held either (the files are checked outside the lock).
    path = FirstFreePath(
        savePath, [&](const std::string& p) { return TakenOnDisk(p) || Reserved(p, transferId); });
  }
}

bool TReceiveRegistry::heldLocked(const std::string& path, const std::string& exceptId) const {
  // A transfer's own entry does not count, so it can reserve the same path again.
  for (const auto& [id, held] : ReservedPaths)
    if (id != exceptId && SamePath(held.Path, path)) return true;
  return false;
}

bool TReceiveRegistry::Reserved(const std::string& path, const std::string& exceptId) const {
  std::lock_guard<std::mutex> g(Lock);
  return heldLocked(path, exceptId);
}

bool TReceiveRegistry::Replaces(const std::string& transferId, const std::string& path) const {
  std::lock_guard<std::mutex> g(Lock);
  const auto it = ReservedPaths.find(transferId);
  return it != ReservedPaths.end() && it->second.Path == path && it->second.Replace;
}

void TReceiveRegistry::Release(const std::string& transferId) {
  std::lock_guard<std::mutex> g(Lock);
  ReservedPaths.erase(transferId);
}

void TReceiveRegistry::Accept(const std::string& transferId, TAccepted accepted) {
  std::lock_guard<std::mutex> g(Lock);
  AcceptedFiles[transferId] = std::move(accepted);
}

TReceiveRegistry::TTake TReceiveRegistry::Take(const std::string& transferId,
                                               const std::string& provenKey, TAccepted& accepted) {
  std::lock_guard<std::mutex> g(Lock);
  const auto it = AcceptedFiles.find(transferId);
  if (it == AcceptedFiles.end()) return tkNone;
  // An empty stored key accepts any sender. On a mismatch the entry stays, so the holder of the
  // right key can still take it.
  if (!it->second.Key.empty() && it->second.Key != provenKey) return tkOtherKey;
  accepted = std::move(it->second);
  AcceptedFiles.erase(it);
  return tkTaken;
}

std::string TReceiveRegistry::TakePath(const std::string& transferId) {
  std::lock_guard<std::mutex> g(Lock);
  const auto it = AcceptedFiles.find(transferId);
  if (it == AcceptedFiles.end()) return {};
  std::string path = std::move(it->second.Path);
  AcceptedFiles.erase(it);
  return path;
}

void TReceiveRegistry::dropLocked(const std::string& transferId) {
  // The path is freed only if the accepted entry was still waiting. Once taken, the reservation
  // stays until Release.
  if (AcceptedFiles.erase(transferId)) ReservedPaths.erase(transferId);
}

void TReceiveRegistry::Drop(const std::string& transferId) {
  std::lock_guard<std::mutex> g(Lock);
  dropLocked(transferId);
}

void TReceiveRegistry::Cancel(const std::string& transferId) {
  std::lock_guard<std::mutex> g(Lock);
  // The id is marked even when nothing was accepted under it.
  CancelledIds.insert(transferId);
  dropLocked(transferId);
}

void TReceiveRegistry::MarkBroken(const std::string& transferId) {
  std::lock_guard<std::mutex> g(Lock);
  BrokenIds.insert(transferId);
  dropLocked(transferId);
}

bool TReceiveRegistry::Cancelled(const std::string& transferId) const {
  std::lock_guard<std::mutex> g(Lock);
  return CancelledIds.count(transferId) != 0;
}

bool TReceiveRegistry::Broken(const std::string& transferId) const {
  std::lock_guard<std::mutex> g(Lock);
  return BrokenIds.count(transferId) != 0;
}

bool TReceiveRegistry::Accepted(const std::string& transferId) const {
  std::lock_guard<std::mutex> g(Lock);
  return AcceptedFiles.count(transferId) != 0;
}
