// A stand-in for powershell.exe in tests of the PowerShell runner: it takes
// the arguments the runner hands over ("-NoProfile", "-NonInteractive",
// "-EncodedCommand" and the Base64 of the UTF-16LE script), writes what it
// got as one JSON object to $VEXO_STAND_IN_POWERSHELL_RECORD, and answers
// from the JSON table in $VEXO_STAND_IN_POWERSHELL_ANSWERS, keyed by the
// decoded script without its first line (the stop preference), "*" for any
// other script:
//   {"<script>": {"exit": 0, "output": "123\r\n"}, "*": {"hang": true}}
// ("output_hex" gives the output as hexadecimal bytes, for bytes that are
// no UTF-8.)
// No entry: exit code 99 and no output.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string decodedScript(const std::string& encoded) {
  const auto decoded = QByteArray::fromBase64Encoding(
      QByteArray::fromStdString(encoded), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() % 2 != 0) return {};
  const QByteArray& bytes = decoded.decoded;
  std::u16string units;
  for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return QString::fromStdU16String(units).toStdString();
}

std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::string text = arguments.empty() ? std::string() : decodedScript(arguments.back());
  if (const char* record = std::getenv("VEXO_STAND_IN_POWERSHELL_RECORD")) {
    const nlohmann::json got = {{"arguments", arguments}, {"command", text}};
    std::ofstream(record, std::ios::binary) << got.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const auto lineEnd = text.find('\n');
  const std::string script = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);

  nlohmann::json answers = nlohmann::json::object();
  if (const char* table = std::getenv("VEXO_STAND_IN_POWERSHELL_ANSWERS"))
    answers = nlohmann::json::parse(readAll(table), nullptr, false);
  const nlohmann::json* answer = nullptr;
  if (answers.is_object() && answers.contains(script)) answer = &answers[script];
  else if (answers.is_object() && answers.contains("*")) answer = &answers["*"];
  if (answer == nullptr) return 99;
  if (answer->value("hang", false))
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  std::string output = answer->value("output", std::string());
  if (answer->contains("output_hex"))
    output = QByteArray::fromHex(QByteArray::fromStdString(answer->value("output_hex", std::string()))).toStdString();
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
  return answer->value("exit", 0);
}
