// startWorkerThread starts the worker thread of a receiver or a consumer so
// that neither a thread that cannot be made nor an exception that leaves the
// worker loop ends the program: each becomes a text for the component's
// error.
#ifndef ORVAN4_WORKERTHREAD_H
#define ORVAN4_WORKERTHREAD_H

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvan4 {

// Runs loop on a new thread. An exception that leaves loop is handed to
// failed, on that thread, as "its thread ended on an exception: <what>".
// Null when no thread could be made; *error then says why ("Failed to
// start its thread: <reason>").
std::unique_ptr<std::thread> startWorkerThread(
    std::function<void()> loop, std::function<void(const std::string&)> failed,
    std::string* error);

}  // namespace orvan4

#endif  // ORVAN4_WORKERTHREAD_H
