#include "files/inotify.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sys/fd.h"

namespace qcla::files {

namespace asio = boost::asio;

Result<std::unique_ptr<Inotify>> Inotify::Create(asio::io_context& io) {
  sys::Fd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("inotify_init1"));
  // The stream descriptor owns the descriptor from here on.
  std::unique_ptr<Inotify> in(new Inotify(io, fd.Release()));
  in->Arm();
  return in;
}

Inotify::Inotify(asio::io_context& io, int fd) : stream_(io, fd) {}

Inotify::~Inotify() {
  *alive_ = false;
  boost::system::error_code ec;
  stream_.cancel(ec);
  stream_.close(ec);  // closing the descriptor drops every kernel watch
}

Result<Inotify::Handle> Inotify::AddWatch(const std::string& path, uint32_t mask,
                                          Callback callback) {
  // IN_MASK_ADD keeps the events other subscribers of the same inode asked
  // for; each subscriber's own mask filters what it is shown.
  int fault = addWatchFault_ ? addWatchFault_(path) : 0;
  if (fault != 0) errno = fault;
  int wd = fault != 0
               ? -1
               : inotify_add_watch(stream_.native_handle(), path.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) return Fail(Error::FromErrno("inotify_add_watch", path));
  Handle h = nextHandle_++;
  subs_.emplace(h, Subscription{wd, mask, path, std::make_shared<Callback>(std::move(callback))});
  byWd_[wd].push_back(h);
  return h;
}

void Inotify::RemoveWatch(Handle handle) {
  auto it = subs_.find(handle);
  if (it == subs_.end()) return;
  int wd = it->second.wd;
  subs_.erase(it);
  auto w = byWd_.find(wd);
  if (w == byWd_.end()) return;
  std::erase(w->second, handle);
  if (w->second.empty()) {
    byWd_.erase(w);
    // The kernel answers EINVAL when it already dropped the watch; nothing to do then.
    inotify_rm_watch(stream_.native_handle(), wd);
  }
}

void Inotify::Arm() {
  std::weak_ptr<bool> weak = alive_;
  stream_.async_wait(asio::posix::descriptor_base::wait_read,
                     [this, weak](const boost::system::error_code& ec) {
                       auto a = weak.lock();
                       if (!a || !*a || ec == asio::error::operation_aborted) return;
                       if (ec) {
                         FailAll(Error::Msg("inotify wait: " + ec.message()));
                         return;
                       }
                       ReadEvents();
                       if (*a && !failed_) Arm();
                     });
}

void Inotify::ReadEvents() {
  alignas(struct inotify_event) char buf[65536];
  std::weak_ptr<bool> weak = alive_;
  for (;;) {
    ssize_t n = ::read(stream_.native_handle(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      FailAll(Error::FromErrno("read", "inotify"));
      return;
    }
    if (n == 0) {
      FailAll(Error::Msg("read inotify: end of stream"));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof ev;
      Dispatch(ev.wd, ev.mask, name, ev.len ? strnlen(name, ev.len) : 0);
      auto a = weak.lock();
      if (!a || !*a || failed_) return;  // a callback destroyed the instance
      off += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
}

void Inotify::Dispatch(int wd, uint32_t mask, const char* name, size_t nameLen) {
  std::vector<Handle> targets;
  if (mask & IN_Q_OVERFLOW) {
    for (auto& [h, s] : subs_) targets.push_back(h);
  } else {
    auto w = byWd_.find(wd);
    if (w == byWd_.end()) return;  // a watch we already removed
    targets = w->second;
  }
  auto eventFor = [&](const Subscription& s) {
    Event ev;
    ev.mask = mask;
    if (!(mask & IN_Q_OVERFLOW)) {
      ev.path = s.path;
      if (nameLen > 0) {
        ev.path += '/';
        ev.path.append(name, nameLen);
      }
    }
    return ev;
  };
  std::weak_ptr<bool> weak = alive_;

  if (mask & IN_IGNORED) {
    // The kernel dropped the watch: forget it first, so that a callback
    // adding a watch again starts afresh, then tell every subscriber.
    std::vector<std::pair<std::shared_ptr<Callback>, Event>> calls;
    for (Handle h : targets) {
      auto it = subs_.find(h);
      if (it != subs_.end()) calls.emplace_back(it->second.callback, eventFor(it->second));
    }
    ForgetWd(wd);
    for (auto& [cb, ev] : calls) {
      (*cb)(ev);
      auto a = weak.lock();
      if (!a || !*a) return;
    }
    return;
  }

  for (Handle h : targets) {
    auto it = subs_.find(h);
    if (it == subs_.end()) continue;  // removed by an earlier callback
    const Subscription& s = it->second;
    if (!(mask & (s.mask | IN_Q_OVERFLOW))) continue;
    Event ev = eventFor(s);
    // A copy of the callback: the callback may remove its own subscription.
    std::shared_ptr<Callback> cb = s.callback;
    (*cb)(ev);
    auto a = weak.lock();
    if (!a || !*a) return;
  }
}

void Inotify::ForgetWd(int wd) {
  auto w = byWd_.find(wd);
  if (w == byWd_.end()) return;
  for (Handle h : w->second) subs_.erase(h);
  byWd_.erase(w);
}

void Inotify::FailAll(Error error) {
  failed_ = true;
  std::vector<std::shared_ptr<Callback>> cbs;
  for (auto& [h, s] : subs_) cbs.push_back(s.callback);
  std::weak_ptr<bool> weak = alive_;
  for (auto& cb : cbs) {
    Event ev;
    ev.error = error;
    (*cb)(ev);
    auto a = weak.lock();
    if (!a || !*a) return;
  }
}

}  // namespace qcla::files
