// Writes the program's answer for every embedded page file into a folder, so the page
// tests serve the pages exactly as the program's address scheme does: the bytes, the
// content type and, for pages, the policy header with the script digests as built.
//
//   page_answers OUT_DIR   (writes OUT_DIR/files/<path> and OUT_DIR/answers.json)
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "app/embedded_assets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: page_answers OUT_DIR\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  nlohmann::json answers = nlohmann::json::object();
  for (const qb::assets::Asset& asset : qb::EMBEDDED_ASSETS.assets) {
    const std::string path(asset.path);
    qb::assets::AssetAnswer answer = qb::assets::answer_request(qb::EMBEDDED_ASSETS, qb::CONTENT_SECURITY_POLICY, path);
    const std::filesystem::path file = out / "files" / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << answer.body;
    answers[path] = {{"status", answer.status}, {"type", answer.content_type},
                     {"policy", answer.policy ? nlohmann::json(*answer.policy) : nlohmann::json()}};
  }
  std::ofstream(out / "answers.json") << answers.dump(2) << "\n";
  return 0;
}
