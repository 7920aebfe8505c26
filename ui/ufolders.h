#pragma once
// Folders sent from the desktop: each is packed into one ZIP on a worker
// thread (a large folder takes seconds) and the ZIP is offered like a file;
// the packed files of the run are removed when their transfers' chains end
// (no send of it runs or is retried by itself any more), and any left when
// the program ends.

#include "archive/folderzip.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Runs work on a thread of its own, then done on the owner's thread, but
// only while owner lives; when the owner has gone by then, lost (if set)
// runs on the worker instead.
void RunAside(QObject* owner, std::function<void()> work, std::function<void()> done,
              std::function<void()> lost = {});

// The name a folder is sent under (as NAME.zip): its last path element, the
// separators after it dropped.
std::string FolderSendName(const std::string& folder);
// The chat's line about what packing left out; empty when nothing was.
std::string SkippedNotice(const std::vector<std::string>& skipped);

class TFolderSender : public QObject {
  Q_OBJECT

public:
  using TDone = std::function<void(const std::string& zipPath, const TPackResult& result,
                                   const std::string& error)>;
  explicit TFolderSender(QObject* parent = nullptr);
  // Cancels the packing still running and removes every packed file left.
  ~TFolderSender() override;

  // Packs folder; done gets the ZIP's path and what went in, or the error
  // (and then no ZIP is left). A ZIP not handed to Track is removed after
  // done returns.
  void Pack(const std::string& folder, TDone done);
  // The chain of transfers that sends a packed file (TTransfer::Chain, the
  // first offer's id): the file goes when the chain has ended, so that a
  // send that broke can still be retried from it.
  void Track(const std::string& chain, const std::string& zipPath);
  void TransferEnded(const std::string& chain);
  // How many packs run now and how many packed files wait for their end.
  size_t Running() const { return Jobs.size(); }
  size_t Tracked() const { return Zips.size(); }

private:
  struct TJob;
  std::vector<std::shared_ptr<TJob>> Jobs;
  std::map<std::string, std::string> Zips; // chain -> ZIP
};
