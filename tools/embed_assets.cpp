// embed_assets DIST OUT: Brotli-compresses every file under DIST into OUT/assets.br
// and writes OUT/asset_table.cpp, which links the blob in with .incbin and indexes
// it by URL path, together with the script hashes of the content security policy.
// A missing DIST gives an empty table.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_source(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[128];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The texts of a page's inline scripts (script elements without a src
// attribute), exactly as written between the tags.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string l = lower(html);
  size_t pos = 0;
  while (true) {
    size_t comment = l.find("<!--", pos);
    size_t tag = l.find("<script", pos);
    if (tag == std::string::npos) break;
    if (comment != std::string::npos && comment < tag) {
      size_t end = l.find("-->", comment + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    size_t after = tag + 7;
    if (after >= l.size()) break;
    char next = l[after];
    if (!(next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/')) {
      pos = after;
      continue;
    }
    // Attributes up to the tag's closing '>', quotes respected.
    bool has_src = false;
    size_t i = after;
    char quote = 0;
    std::string name;
    for (; i < l.size(); ++i) {
      char c = l[i];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        continue;
      }
      if (c == '>') break;
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
        name += c;
      } else {
        if (name == "src") has_src = true;
        name.clear();
      }
    }
    if (name == "src") has_src = true;
    if (i >= l.size()) break;
    size_t body = i + 1;
    size_t close = l.find("</script", body);
    if (close == std::string::npos) break;
    if (!has_src) out.push_back(html.substr(body, close - body));
    pos = close + 8;
  }
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets DIST OUT\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out = argv[2];
  fs::create_directories(out);

  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), dist).generic_string();
      files.emplace_back("/" + rel, it->path());
    }
  }
  std::sort(files.begin(), files.end());

  std::string blob;
  struct Row {
    std::string path;
    size_t offset, size;
  };
  std::vector<Row> rows;
  std::vector<std::string> global;
  std::map<std::string, std::vector<std::string>> inline_hashes;
  for (const auto& [path, file] : files) {
    std::string data = read_all(file);
    size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    if (cap == 0) cap = data.size() + 1024;
    std::string comp(cap, '\0');
    size_t comp_size = cap;
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &comp_size,
                               reinterpret_cast<uint8_t*>(comp.data()))) {
      std::cerr << "embed_assets: cannot compress " << path << "\n";
      return 1;
    }
    rows.push_back({path, blob.size(), comp_size});
    blob.append(comp.data(), comp_size);
    const std::string lp = lower(path);
    if (ends_with(lp, ".js") || ends_with(lp, ".mjs")) global.push_back(sha256_source(data));
    if (ends_with(lp, ".html") || ends_with(lp, ".htm")) {
      auto& v = inline_hashes[path];
      for (const auto& s : inline_scripts(data)) v.push_back(sha256_source(s));
    }
  }

  const fs::path blob_path = out / "assets.br";
  {
    std::ofstream b(blob_path, std::ios::binary | std::ios::trunc);
    b.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  }

  std::ostringstream cpp;
  cpp << "// Generated by embed_assets; do not edit.\n#include \"shell/assets.h\"\n\n";
  cpp << "__asm__(\".section .rodata\\n.balign 16\\n.global quill_assets_blob\\nquill_assets_blob:\\n.incbin "
      << "\\\"" << fs::absolute(blob_path).generic_string()
      << "\\\"\\n.byte 0\\n.previous\\n\");\n";
  cpp << "extern \"C\" const unsigned char quill_assets_blob[];\n\n";
  cpp << "namespace desktop::shell {\n\nconst EmbeddedAssetTable& EmbeddedAssetTable::builtin() {\n";
  cpp << "  static const EmbeddedAssetTable table = [] {\n";
  cpp << "    std::vector<AssetEntry> entries;\n";
  cpp << "    entries.reserve(" << rows.size() << ");\n";
  for (const auto& r : rows)
    cpp << "    entries.push_back({" << cpp_string(r.path) << ", quill_assets_blob + " << r.offset << ", " << r.size
        << "});\n";
  cpp << "    std::vector<std::string> global = {";
  for (const auto& h : global) cpp << "\n        " << cpp_string(h) << ",";
  cpp << "};\n";
  cpp << "    std::map<std::string, std::vector<std::string>, std::less<>> pages;\n";
  for (const auto& [page, hashes] : inline_hashes) {
    cpp << "    pages[" << cpp_string(page) << "] = {";
    for (const auto& h : hashes) cpp << cpp_string(h) << ", ";
    cpp << "};\n";
  }
  cpp << "    return EmbeddedAssetTable(std::move(entries), std::move(global), std::move(pages));\n";
  cpp << "  }();\n  return table;\n}\n\n}  // namespace desktop::shell\n";

  // Write only on change so an unchanged front end does not rebuild.
  const fs::path cpp_path = out / "asset_table.cpp";
  std::string text = cpp.str();
  if (!fs::exists(cpp_path) || read_all(cpp_path) != text) {
    std::ofstream c(cpp_path, std::ios::binary | std::ios::trunc);
    c << text;
  } else {
    fs::last_write_time(cpp_path, fs::file_time_type::clock::now());
  }
  return 0;
}
