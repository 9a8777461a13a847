#include "engine/proxy/wg/noise/zavira_result.hpp"

namespace vexo::engine::proxy::wg::noise {

std::string_view noise_error_text(NoiseError error) {
  switch (error) {
    case NoiseError::DestinationBufferTooSmall:
      return "DestinationBufferTooSmall";
    case NoiseError::IncorrectPacketLength:
      return "IncorrectPacketLength";
    case NoiseError::UnexpectedPacket:
      return "UnexpectedPacket";
    case NoiseError::WrongPacketType:
      return "WrongPacketType";
    case NoiseError::WrongIndex:
      return "WrongIndex";
    case NoiseError::WrongKey:
      return "WrongKey";
    case NoiseError::InvalidTai64nTimestamp:
      return "InvalidTai64nTimestamp";
    case NoiseError::WrongTai64nTimestamp:
      return "WrongTai64nTimestamp";
    case NoiseError::InvalidMac:
      return "InvalidMac";
    case NoiseError::InvalidAeadTag:
      return "InvalidAeadTag";
    case NoiseError::InvalidCounter:
      return "InvalidCounter";
    case NoiseError::DuplicateCounter:
      return "DuplicateCounter";
    case NoiseError::InvalidPacket:
      return "InvalidPacket";
    case NoiseError::NoCurrentSession:
      return "NoCurrentSession";
    case NoiseError::LockFailed:
      return "LockFailed";
    case NoiseError::ConnectionExpired:
      return "ConnectionExpired";
    case NoiseError::UnderLoad:
      return "UnderLoad";
  }
  return "UnknownError";
}

}  // namespace vexo::engine::proxy::wg::noise
