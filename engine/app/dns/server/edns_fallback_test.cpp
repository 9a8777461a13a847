// Stands in for the codec's build_response_for until it is in this tree;
// removed once it is.
#include "engine/dns/edns.hpp"

namespace vexo::engine::dns {

DnsMessage build_response_for(const DnsMessage& request, bool recursion_available, bool authoritative) {
  DnsMessage response;
  response.header.id = request.header.id;
  response.header.qr = true;
  response.header.opcode = request.header.opcode;
  response.header.rd = request.header.rd;
  response.header.cd = request.header.cd;
  response.header.ra = recursion_available;
  response.header.aa = authoritative;
  response.questions = request.questions;
  for (const auto& record : request.additionals) {
    if (record.type == rtype::OPT) response.additionals.push_back(record);
  }
  return response;
}

}  // namespace vexo::engine::dns
