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
  in->arm();
  return in;
}

Inotify::Inotify(asio::io_context& io, int fd) : stream(io, fd) {}

Inotify::~Inotify() {
  *alive = false;
  boost::system::error_code ec;
  stream.cancel(ec);
  stream.close(ec);  // closing the descriptor drops every kernel watch
}

Result<Inotify::Handle> Inotify::AddWatch(const std::string& path, uint32_t mask,
                                          Callback callback) {
  // IN_MASK_ADD keeps the events other subscribers of the same inode asked
  // for; each subscriber's own mask filters what it is shown.
  int fault = addWatchFault_ ? addWatchFault_(path) : 0;
  if (fault != 0) errno = fault;
  int wd = fault != 0 ? -1
                      : inotify_add_watch(stream.native_handle(), path.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) return Fail(Error::FromErrno("inotify_add_watch", path));
  Handle h = nextHandle++;
  subs.emplace(h, Subscription{wd, mask, path, std::make_shared<Callback>(std::move(callback))});
  byWd[wd].push_back(h);
  return h;
}

void Inotify::RemoveWatch(Handle handle) {
  auto it = subs.find(handle);
  if (it == subs.end()) return;
  int wd = it->second.wd;
  subs.erase(it);
  auto w = byWd.find(wd);
  if (w == byWd.end()) return;
  std::erase(w->second, handle);
  if (w->second.empty()) {
    byWd.erase(w);
    // The kernel answers EINVAL when it already dropped the watch; nothing to do then.
    inotify_rm_watch(stream.native_handle(), wd);
  }
}

void Inotify::arm() {
  std::weak_ptr<bool> weak = alive;
  stream.async_wait(asio::posix::descriptor_base::wait_read,
                    [this, weak](const boost::system::error_code& ec) {
                      auto a = weak.lock();
                      if (!a || !*a || ec == asio::error::operation_aborted) return;
                      if (ec) {
                        fail(Error::Msg("inotify wait: " + ec.message()));
                        return;
                      }
                      readEvents();
                      if (*a && !failed) arm();
                    });
}

void Inotify::readEvents() {
  alignas(struct inotify_event) char buf[65536];
  std::weak_ptr<bool> weak = alive;
  for (;;) {
    ssize_t n = ::read(stream.native_handle(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail(Error::FromErrno("read", "inotify"));
      return;
    }
    if (n == 0) {
      fail(Error::Msg("read inotify: end of stream"));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof ev;
      dispatch(ev.wd, ev.mask, name, ev.len ? strnlen(name, ev.len) : 0);
      auto a = weak.lock();
      if (!a || !*a || failed) return;  // a callback destroyed the instance
      off += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
}

void Inotify::dispatch(int wd, uint32_t mask, const char* name, size_t nameLen) {
  std::vector<Handle> targets;
  if (mask & IN_Q_OVERFLOW) {
    for (auto& [h, s] : subs) targets.push_back(h);
  } else {
    auto w = byWd.find(wd);
    if (w == byWd.end()) return;  // a watch we already removed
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
  std::weak_ptr<bool> weak = alive;

  if (mask & IN_IGNORED) {
    // The kernel dropped the watch: forget it first, so that a callback
    // adding a watch again starts afresh, then tell every subscriber.
    std::vector<std::pair<std::shared_ptr<Callback>, Event>> calls;
    for (Handle h : targets) {
      auto it = subs.find(h);
      if (it != subs.end()) calls.emplace_back(it->second.callback, eventFor(it->second));
    }
    forgetWd(wd);
    for (auto& [cb, ev] : calls) {
      (*cb)(ev);
      auto a = weak.lock();
      if (!a || !*a) return;
    }
    return;
  }

  for (Handle h : targets) {
    auto it = subs.find(h);
    if (it == subs.end()) continue;  // removed by an earlier callback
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

void Inotify::forgetWd(int wd) {
  auto w = byWd.find(wd);
  if (w == byWd.end()) return;
  for (Handle h : w->second) subs.erase(h);
  byWd.erase(w);
}

void Inotify::fail(Error error) {
  failed = true;
  std::vector<std::shared_ptr<Callback>> cbs;
  for (auto& [h, s] : subs) cbs.push_back(s.callback);
  std::weak_ptr<bool> weak = alive;
  for (auto& cb : cbs) {
    Event ev;
    ev.error = error;
    (*cb)(ev);
    auto a = weak.lock();
    if (!a || !*a) return;
  }
}

}  // namespace qcla::files
