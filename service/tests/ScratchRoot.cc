/*
 * Creates a fresh temporary directory and exports it as VLT_ROOT when none is set, then removes it
 * recursively on destruction.
 */
#include "ScratchRoot.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace tq::testing {

ScratchRoot::ScratchRoot() {
  if (getenv("VLT_ROOT") != nullptr) return;
  std::string strTemplate = (std::filesystem::temp_directory_path() / "tq-root-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure the path stays empty and VLT_ROOT stays
  // unset.
  if (mkdtemp(strTemplate.data()) == nullptr) return;
  m_strPath = strTemplate;
  setenv("VLT_ROOT", m_strPath.c_str(), 1);
}

ScratchRoot::~ScratchRoot() {
  if (m_strPath.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(m_strPath, ec);
}

}  // namespace tq::testing
