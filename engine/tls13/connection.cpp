// Tls13Connection: the handshake core over the record layer, for TCP.

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/tls13/handshake.hpp"
#include "engine/tls13/key_schedule.hpp"
#include "engine/tls13/record.hpp"
#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13 {

namespace {

constexpr std::uint8_t kWarning = 1;
constexpr std::uint8_t kFatal = 2;

constexpr const char* kHandshakeEof = "tls handshake eof: the server closed the connection";

TlsError general(std::string text, std::optional<std::uint8_t> alert_code = std::nullopt) {
  return TlsError{TlsError::Kind::General, std::move(text), alert_code};
}
TlsError decode(std::string text, std::uint8_t alert_code) {
  return TlsError{TlsError::Kind::Decode, std::move(text), alert_code};
}

class Connection final : public Tls13Connection {
 public:
  explicit Connection(ClientConfig config) : handshake_(std::move(config)) {}

  TlsResult<void> start() {
    if (auto started = handshake_.start(); !started) return started;
    return drain_events();
  }

  void take_output(Bytes& out) override {
    out.insert(out.end(), output_.begin(), output_.end());
    output_.clear();
  }

  TlsResult<void> feed(std::span<const std::uint8_t> bytes) override {
    if (failure_) return std::unexpected(*failure_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    TlsResult<void> result;
    // Bytes after close_notify are never read as records: they stay for
    // take_unprocessed.
    while (!peer_closed_ && input_.size() - at >= record::kHeaderLength) {
      const record::Header header = record::read_header(std::span(input_).subspan(at));
      if (header.length > record::kMaxCiphertext) {
        result = std::unexpected(decode("record too long", alert::kRecordOverflow));
        break;
      }
      if (input_.size() - at < record::kHeaderLength + header.length) break;
      const std::span<const std::uint8_t> whole(input_.data() + at, record::kHeaderLength + header.length);
      result = process_record(header, whole);
      if (!result) break;
      at += whole.size();
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
    if (!result) return fail_with(std::move(result.error()));
    return {};
  }

  TlsResult<void> feed_eof() override {
    if (failure_) return std::unexpected(*failure_);
    if (peer_closed_) return {};
    if (!done_) return fail_with(general(kHandshakeEof));
    return fail_with(general("tls eof: the server closed the connection without close_notify"));
  }

  bool handshake_done() const override { return done_; }
  const HandshakeSummary& summary() const override { return handshake_.summary(); }

  std::size_t plaintext_available() const override { return plaintext_.size() - plaintext_at_; }

  std::size_t read_plaintext(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), plaintext_available());
    if (n > 0) std::memcpy(out.data(), plaintext_.data() + plaintext_at_, n);
    plaintext_at_ += n;
    if (plaintext_at_ == plaintext_.size()) {
      plaintext_.clear();
      plaintext_at_ = 0;
    }
    return n;
  }

  bool peer_closed() const override { return peer_closed_; }

  TlsResult<void> write_plaintext(std::span<const std::uint8_t> data) override {
    if (failure_) return std::unexpected(*failure_);
    if (!done_) return std::unexpected(general("the TLS handshake is not done"));
    if (close_sent_) return std::unexpected(general("the TLS connection is closed"));
    if (data.empty()) return {};
    const std::size_t limit = fragment_limit();
    do {
      const std::size_t n = std::min(limit, data.size());
      if (auto sealed = writer_.seal(record::kApplicationData, data.first(n), output_); !sealed) {
        return fail_with(std::move(sealed.error()));
      }
      data = data.subspan(n);
    } while (!data.empty());
    return {};
  }

  void close() override {
    if (close_sent_ || failure_) return;
    close_sent_ = true;
    send_alert(kWarning, alert::kCloseNotify);
  }

  Bytes take_unprocessed() override {
    Bytes rest = std::move(input_);
    input_.clear();
    return rest;
  }

 private:
  TlsResult<void> process_record(const record::Header& header, std::span<const std::uint8_t> whole) {
    const auto body = whole.subspan(record::kHeaderLength);
    if (header.type == record::kChangeCipherSpec) {
      // The compatibility record, once, while the handshake runs.
      if (done_ || ccs_seen_ || body.size() != 1 || body[0] != 0x01) {
        return std::unexpected(decode("unexpected change_cipher_spec", alert::kUnexpectedMessage));
      }
      ccs_seen_ = true;
      return {};
    }
    if (!reader_.active()) {
      if (body.size() > record::kMaxPlaintext)
        return std::unexpected(decode("record too long", alert::kRecordOverflow));
      if (header.type == record::kAlert) return on_alert(body);
      if (header.type != record::kHandshake || body.empty()) {
        return std::unexpected(decode("unexpected record", alert::kUnexpectedMessage));
      }
      return on_handshake(body);
    }
    if (header.type != record::kApplicationData) {
      return std::unexpected(decode("unexpected plaintext record", alert::kUnexpectedMessage));
    }
    // Opened straight into the plaintext buffer; other content moves out.
    // What was read goes first once it is half of the buffer.
    if (plaintext_at_ > 0 && plaintext_at_ * 2 >= plaintext_.size()) {
      plaintext_.erase(plaintext_.begin(), plaintext_.begin() + static_cast<std::ptrdiff_t>(plaintext_at_));
      plaintext_at_ = 0;
    }
    const std::size_t start = plaintext_.size();
    auto type = reader_.open(whole.first<record::kHeaderLength>(), body, plaintext_);
    if (!type) return std::unexpected(type.error());
    if (*type == record::kApplicationData) {
      // Nothing may come between the records of one handshake message.
      if (done_ && !handshake_.mid_message()) return {};
      plaintext_.resize(start);
      return std::unexpected(
          decode(done_ ? "application data inside a handshake message" : "application data during the handshake",
                 alert::kUnexpectedMessage));
    }
    scratch_.assign(plaintext_.begin() + static_cast<std::ptrdiff_t>(start), plaintext_.end());
    plaintext_.resize(start);
    if (*type == record::kAlert) return on_alert(scratch_);
    if (*type == record::kHandshake && !scratch_.empty()) return on_handshake(scratch_);
    return std::unexpected(decode("unexpected record", alert::kUnexpectedMessage));
  }

  TlsResult<void> on_handshake(std::span<const std::uint8_t> content) {
    if (auto fed = handshake_.feed(read_epoch_, content); !fed) return fed;
    return drain_events();
  }

  TlsResult<void> on_alert(std::span<const std::uint8_t> content) {
    if (content.size() != 2) return std::unexpected(decode("malformed alert", alert::kDecodeError));
    const std::uint8_t description = content[1];
    if (description == alert::kUserCanceled) return {};  // close_notify follows
    if (description == alert::kCloseNotify) {
      if (!done_) return std::unexpected(general(kHandshakeEof));
      peer_closed_ = true;
      return {};
    }
    return std::unexpected(
        TlsError{TlsError::Kind::PeerAlert, "received fatal alert: " + alert::name(description), description});
  }

  TlsResult<void> drain_events() {
    while (auto event = handshake_.next_event()) {
      switch (event->kind) {
        case HandshakeEvent::Kind::Send:
          if (auto sent = send_handshake(event->epoch, event->data); !sent) return sent;
          break;
        case HandshakeEvent::Kind::ReadSecret:
          if (auto installed = reader_.install(event->secret, false); !installed) return installed;
          read_epoch_ = event->epoch;
          wipe(event->secret.secret);
          break;
        case HandshakeEvent::Kind::WriteSecret:
          if (auto installed = writer_.install(event->secret, true); !installed) return installed;
          wipe(event->secret.secret);
          break;
        case HandshakeEvent::Kind::Done:
          done_ = true;
          break;
      }
    }
    return {};
  }

  TlsResult<void> send_handshake(Epoch epoch, std::span<const std::uint8_t> data) {
    // After our close_notify nothing more goes out (a KeyUpdate answer).
    if (close_sent_) return {};
    // Middlebox compatibility: one ChangeCipherSpec before our second
    // flight (a second ClientHello, or the encrypted Finished).
    if (hellos_sent_ > 0 && !ccs_sent_) {
      const std::uint8_t one = 0x01;
      record::append_plaintext(record::kChangeCipherSpec, std::span(&one, 1), output_);
      ccs_sent_ = true;
    }
    if (epoch == Epoch::Initial) ++hellos_sent_;
    const std::size_t limit = epoch == Epoch::Initial ? record::kMaxPlaintext : fragment_limit();
    while (!data.empty()) {
      const std::size_t n = std::min(limit, data.size());
      if (epoch == Epoch::Initial) {
        record::append_plaintext(record::kHandshake, data.first(n), output_);
      } else if (auto sealed = writer_.seal(record::kHandshake, data.first(n), output_); !sealed) {
        return sealed;
      }
      data = data.subspan(n);
    }
    return {};
  }

  // Our largest record content: 2^14, or less when the server's
  // record_size_limit (which counts the content type) says so.
  std::size_t fragment_limit() const {
    const auto& limit = handshake_.summary().peer_record_size_limit;
    return limit ? std::min<std::size_t>(record::kMaxPlaintext, *limit - 1u) : record::kMaxPlaintext;
  }

  void send_alert(std::uint8_t level, std::uint8_t description) {
    const std::uint8_t content[2] = {level, description};
    if (writer_.active()) {
      (void)writer_.seal(record::kAlert, content, output_);
    } else {
      record::append_plaintext(record::kAlert, content, output_);
    }
  }

  std::unexpected<TlsError> fail_with(TlsError error) {
    if (error.alert && error.kind != TlsError::Kind::PeerAlert && !close_sent_) send_alert(kFatal, *error.alert);
    failure_ = error;
    return std::unexpected(std::move(error));
  }

  ClientHandshake handshake_;
  record::RecordCipher reader_;
  record::RecordCipher writer_;
  Epoch read_epoch_ = Epoch::Initial;
  Bytes input_;
  Bytes output_;
  Bytes plaintext_;
  std::size_t plaintext_at_ = 0;
  Bytes scratch_;
  std::optional<TlsError> failure_;
  std::size_t hellos_sent_ = 0;
  bool ccs_sent_ = false;
  bool ccs_seen_ = false;
  bool done_ = false;
  bool peer_closed_ = false;
  bool close_sent_ = false;
};

}  // namespace

TlsResult<std::unique_ptr<Tls13Connection>> Tls13Connection::create(ClientConfig config) {
  auto connection = std::make_unique<Connection>(std::move(config));
  if (auto started = connection->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<Tls13Connection>(std::move(connection));
}

}  // namespace vexo::engine::tls13
