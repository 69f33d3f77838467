// argfile PATH [ARG...]: the program that the command tests start. It writes
// each ARG followed by a NUL into PATH, whole or not at all: into a file
// beside it first, renamed once complete.
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string strPath = argv[1];
  const std::string strPartial = strPath + ".partial";
  FILE* pFile = std::fopen(strPartial.c_str(), "wb");
  if (pFile == nullptr) return 1;
  for (int i = 2; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, pFile);
  if (std::fclose(pFile) != 0) return 1;
  return std::rename(strPartial.c_str(), strPath.c_str()) == 0 ? 0 : 1;
}
