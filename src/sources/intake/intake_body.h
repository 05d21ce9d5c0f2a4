// The request body type of the intake endpoint's parser. A form body is
// kept (its size bounded by the parser's body limit and by the endpoint's
// shared budget); any other body is read and dropped, so the connection
// stays usable without holding bytes that the handler never looks at.
//
// Thread-safety: one per request, used on the endpoint's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace qcla::intake {

// The bytes that all connections of one endpoint may hold in form bodies
// together: without it, every connection could hold the whole form limit.
// Loop thread only.
struct IntakeBudget {
  size_t limit = 0;
  size_t used = 0;
  bool CanTake(size_t n) const { return n <= limit - used; }
};

// A request body's share of the budget, given back when the body goes.
class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(IntakeBudget* budget) : budget_(budget) {}
  BudgetLease(BudgetLease&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), held_(std::exchange(o.held_, 0)) {}
  BudgetLease& operator=(BudgetLease&& o) noexcept {
    if (this != &o) {
      Reset();
      budget_ = std::exchange(o.budget_, nullptr);
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~BudgetLease() { Reset(); }

  // Holds at least `total` bytes; false (holding what it held) when the
  // budget cannot give the difference. Without a budget, always true.
  bool Cover(size_t total) {
    if (budget_ == nullptr || total <= held_) return true;
    if (!budget_->CanTake(total - held_)) return false;
    budget_->used += total - held_;
    held_ = total;
    return true;
  }
  void Reset() {
    if (budget_ != nullptr) budget_->used -= held_;
    held_ = 0;
  }

 private:
  IntakeBudget* budget_ = nullptr;
  size_t held_ = 0;
};

struct IntakeBody {
  struct value_type {
    std::string data;
    bool keep = false;        // set once the header shows a form body
    BudgetLease lease;        // covers data's bytes when keep
    bool overBudget = false;  // reading stopped: the budget had no room
    std::uint64_t seen = 0;   // body bytes read, kept or not
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      // The parser's body limit has already capped a declared length.
      if (body_.keep && length) {
        if (!body_.lease.Cover(static_cast<size_t>(*length))) {
          body_.overBudget = true;
          ec = boost::beast::http::error::body_limit;
          return;
        }
        body_.data.reserve(static_cast<size_t>(*length));
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        if (body_.keep) {
          if (!body_.lease.Cover(body_.data.size() + b.size())) {
            body_.overBudget = true;
            ec = boost::beast::http::error::body_limit;
            body_.seen += n;
            return n;
          }
          body_.data.append(static_cast<const char*>(b.data()), b.size());
        }
        n += b.size();
      }
      body_.seen += n;
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace qcla::intake
