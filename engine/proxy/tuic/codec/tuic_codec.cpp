#include "engine/proxy/tuic/codec/tuic_codec.hpp"

namespace vexo::engine::proxy::tuic::codec {

namespace {
CodecError not_yet() { return CodecError{CodecErrorKind::Truncated, "not built yet"}; }
}  // namespace

session::IoError to_io_error(const CodecError& error) {
  return session::IoError(session::IoErrorKind::InvalidData, error.message);
}

CodecResult<Address> Address::domain(std::string name, std::uint16_t port) {
  Address a;
  a.value_ = Domain{std::move(name), port};
  return a;
}
Address Address::from_socks(const SocksAddr&) { return {}; }
AddressType Address::type() const { return AddressType::None; }
std::size_t Address::encoded_size() const { return 1; }
CodecResult<SocksAddr> Address::to_socks() const { return std::unexpected(not_yet()); }
std::string to_string(const Address&) { return "none"; }
std::string_view command_name(CommandType) { return ""; }
CommandType command_type(const Command& command) { return static_cast<CommandType>(command.index()); }

Bytes encode_authenticate(const encoding::Uuid&, const std::array<std::uint8_t, 32>&) { return {}; }
Bytes encode_connect(const Address&) { return {}; }
CodecResult<Bytes> encode_packet(std::uint16_t, std::uint16_t, std::uint8_t, std::uint8_t, const Address&,
                                 std::span<const std::uint8_t>) {
  return std::unexpected(not_yet());
}
Bytes encode_dissociate(std::uint16_t) { return {}; }
Bytes encode_heartbeat() { return {}; }
void encode_header(Bytes&, const Command&) {}
std::size_t header_size(const Command&) { return 0; }

CodecResult<std::optional<DecodedHeader>> decode_header(std::span<const std::uint8_t>) {
  return std::unexpected(not_yet());
}
CodecResult<DatagramCommand> decode_datagram(std::span<const std::uint8_t>) { return std::unexpected(not_yet()); }

void CommandReader::append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
CodecResult<std::optional<CommandReader::Frame>> CommandReader::next() { return std::unexpected(not_yet()); }
CodecResult<void> CommandReader::finish() const { return {}; }
Bytes CommandReader::take_rest() { return {}; }

CodecResult<FragmentPlan> plan_fragments(std::size_t, std::size_t, std::size_t) { return std::unexpected(not_yet()); }
CodecResult<std::vector<Bytes>> fragment_packet(std::uint16_t, std::uint16_t, const Address&,
                                                std::span<const std::uint8_t>, std::size_t) {
  return std::unexpected(not_yet());
}

CodecResult<std::optional<ReassembledPacket>> Reassembly::accept(const Packet&, std::span<const std::uint8_t>,
                                                                 Clock::time_point) {
  return std::unexpected(not_yet());
}
std::size_t Reassembly::collect_garbage(Clock::duration, Clock::time_point) { return 0; }
std::size_t Reassembly::drop_association(std::uint16_t) { return 0; }
void Reassembly::erase(std::map<Key, Entry>::iterator) {}
bool Reassembly::evict_oldest(const Key*) { return false; }

}  // namespace vexo::engine::proxy::tuic::codec
