#include "ui/ufolders.h"

#include "platform/platform.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

void RunAside(QObject* owner, std::function<void()> work, std::function<void()> done,
              std::function<void()> lost) {
  // The owner as the worker may post to it: cleared (under the lock) as the
  // owner goes, so the worker never posts to a destroyed object, and a call
  // posted just before is dropped with the owner's posted events.
  struct TTarget {
    std::mutex Lock;
    QObject* Object = nullptr;
  };
  auto target = std::make_shared<TTarget>();
  target->Object = owner;
  QObject::connect(owner, &QObject::destroyed, [target] {
    std::lock_guard<std::mutex> g(target->Lock);
    target->Object = nullptr;
  });
  std::thread([target, work = std::move(work), done = std::move(done),
               lost = std::move(lost)]() mutable {
    work();
    {
      std::lock_guard<std::mutex> g(target->Lock);
      if (target->Object) {
        QMetaObject::invokeMethod(target->Object, std::move(done), Qt::QueuedConnection);
        return;
      }
    }
    if (lost) lost();
  }).detach();
}

struct TFolderSender::TJob {
  std::string Folder, Zip, Error;
  TPackResult Result;
  // Set on the owner's thread when the sender goes: the worker then removes
  // what it packed; and by the worker once the ZIP is written, so that a
  // sender going before its result arrives removes it.
  std::mutex Lock;
  bool Abandoned = false;
  bool Packed = false;
  std::atomic<bool> Cancelled{false};
};

TFolderSender::TFolderSender(QObject* parent) : QObject(parent) {}

TFolderSender::~TFolderSender() {
  for (const auto& job : Jobs) {
    job->Cancelled = true;
    std::lock_guard<std::mutex> g(job->Lock);
    job->Abandoned = true;
    if (job->Packed && !job->Zip.empty()) RemovePackedFolder(job->Zip);
  }
  for (const auto& [id, zip] : Zips)
    RemovePackedFolder(zip);
}

void TFolderSender::Pack(const std::string& folder, TDone done) {
  auto job = std::make_shared<TJob>();
  job->Folder = folder;
  Jobs.push_back(job);
  RunAside(
      this,
      [job] {
        std::string zip, error;
        TPackResult result;
        try {
          zip = NewPackPath(job->Folder);
          result = PackFolder(job->Folder, zip,
                              [job](int64_t, int64_t) { return !job->Cancelled.load(); });
        } catch (const std::exception& e) {
          error = e.what();
          if (!zip.empty()) RemovePackedFolder(zip);
          zip.clear();
        }
        std::lock_guard<std::mutex> g(job->Lock);
        if (job->Abandoned) {
          if (!zip.empty()) RemovePackedFolder(zip);
          return;
        }
        job->Zip = zip;
        job->Error = error;
        job->Result = std::move(result);
        job->Packed = true;
      },
      [this, job, done = std::move(done)] {
        Jobs.erase(std::remove(Jobs.begin(), Jobs.end(), job), Jobs.end());
        done(job->Zip, job->Result, job->Error);
        if (job->Error.empty()) {
          bool tracked = false;
          for (const auto& [id, zip] : Zips)
            tracked = tracked || zip == job->Zip;
          if (!tracked) RemovePackedFolder(job->Zip);
        }
      });
}

void TFolderSender::Track(const std::string& chain, const std::string& zipPath) {
  Zips[chain] = zipPath;
}

void TFolderSender::TransferEnded(const std::string& chain) {
  const auto it = Zips.find(chain);
  if (it == Zips.end()) return;
  RemovePackedFolder(it->second);
  Zips.erase(it);
}

std::string FolderSendName(const std::string& folder) {
  const char sep = platform::PathSeparator();
  std::string name = folder;
  while (name.size() > 1 && (name.back() == '/' || name.back() == sep))
    name.pop_back();
  return name.substr(name.find_last_of(sep == '\\' ? "\\/" : "/") + 1);
}

std::string SkippedNotice(const std::vector<std::string>& skipped) {
  if (skipped.empty()) return {};
  return std::to_string(skipped.size()) + (skipped.size() == 1 ? " item" : " items") +
         " left out of the folder (links are never followed): " + skipped.front() +
         (skipped.size() > 1 ? ", ..." : "");
}
