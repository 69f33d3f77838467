// The program TQ: the service "Torvik And Skerra" and the COM local server
// of its two handler classes (ServiceModule.h).
#include "ServiceModule.h"
#include "vlt/module.h"
#include "vlt/process.h"

namespace {

// The show command a program is started with when nobody says otherwise.
constexpr int kShowDefault = 10;

}  // namespace

int main() {
  LPSTR lpCmdLine = GetCommandLineA();
  lpCmdLine += vlt::CommandLineTail(lpCmdLine).data() - lpCmdLine;
  return WinMain(GetModuleHandleW(nullptr), nullptr, lpCmdLine, kShowDefault);
}
