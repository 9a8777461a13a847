#pragma once
// The engine's composition root for protocols: registers every protocol
// folder of this build (outbound kinds with their readers and factories,
// inbound listener kinds) once. The list is generated from the folders'
// own build files, so a new protocol touches only its folder.

namespace vexo::engine::lib {

void register_protocols();

}  // namespace vexo::engine::lib
