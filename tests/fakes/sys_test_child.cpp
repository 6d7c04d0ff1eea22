// The child program of the process tests, portable C++ only.
//   echo           copies stdin to stdout until end of input
//   env NAME       prints NAME's value, or "<unset>"
//   exit N         exits with N
//   args ...       prints each argument on its own line
//   cwd            prints the working folder
//   sleep          waits for end of input, then exits 0
//   spawn          starts a grandchild "hold" on our stdout, prints "started", sleeps
//   hold           sleeps a minute
//   startup        (Windows) prints its STARTUPINFO flags, show state and console
//   handle N       (Windows) prints whether handle value N is open in it
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
#ifdef _WIN32
  // Bytes as they are, no CRLF translation.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
  std::string cmd = argv[1];
  if (cmd == "echo" || cmd == "sleep") {
    std::string line;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
      if (cmd == "echo") {
        std::fwrite(buf, 1, n, stdout);
        std::fflush(stdout);
      }
    }
    return 0;
  }
  if (cmd == "env" && argc == 3) {
    const char* v = std::getenv(argv[2]);
    std::printf("%s", v != nullptr ? v : "<unset>");
    return 0;
  }
  if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
  if (cmd == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (cmd == "cwd") {
    std::printf("%s", std::filesystem::current_path().string().c_str());
    return 0;
  }
  if (cmd == "spawn") {
    // A grandchild that holds our stdout for a minute unless its tree is ended.
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" hold";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = nullptr;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return 3;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
#else
    if (::fork() == 0) {
      ::execl("/proc/self/exe", argv[0], "hold", static_cast<char*>(nullptr));
      ::_exit(3);
    }
#endif
    std::printf("started\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
#ifdef _WIN32
  if (cmd == "startup") {
    STARTUPINFOW si{};
    ::GetStartupInfoW(&si);
    std::printf("flags=%lu show=%u console=%d", si.dwFlags, si.wShowWindow, ::GetConsoleWindow() != nullptr);
    return 0;
  }
  if (cmd == "handle" && argc == 3) {
    DWORD flags = 0;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
    std::printf("%s", ::GetHandleInformation(h, &flags) ? "open" : "closed");
    return 0;
  }
#endif
  if (cmd == "hold") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  return 2;
}
