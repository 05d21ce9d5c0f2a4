// The tail workers: one TailWorker per configured log file, all on the
// files loop, forwarding every line (or multi-line record) appended to the
// file to the outbound queue.
//
// Thread-safety: tailFiles and the returned Source's Stop run on the main
// thread; workers live on the files loop (see tail_worker.h).
#pragma once

#include <memory>

#include "config/config.h"
#include "core/outbound_queue.h"
#include "core/source.h"
#include "files/files_loop.h"
#include "sources/tail/tail_worker.h"
#include "sources/tail/worker_registry.h"

namespace qcla {

// For each entry of config.Files in order: a path that does not exist is
// logged at CRITICAL "File does not exist: PATH" and never looked at again;
// any other path is logged at INFO "Forwarding log file: PATH" and followed
// from its end by a worker (tailOne). Returns at once.
//
// Stop queues what every worker has already read and ends every worker;
// the files loop keeps running (its owner stops it afterwards).
// REQUIRES: `loop` is running; every reference outlives the Source.
std::unique_ptr<Source> tailFiles(const Config& config, RecordSink& sink,
                                  WorkerRegistry& registry, files::FilesLoop& loop,
                                  TailOptions options = {});

}  // namespace qcla
