#pragma once
// Stand-in for the outside package ZVBase: the WOW64 file-system redirection switch and the
// process's WOW64 test.
namespace ZVBase {

// True for a 32-bit program on 64-bit Windows.
bool IsCurrentProcessWow64();

// The file-system redirection switch of the calling thread. Windows keeps redirection per
// thread, so the switch does too: turning it off on one thread never changes what another
// thread's file calls see. GetInstance gives the calling thread's switch (made on first use,
// redirection on for a WOW64 program); ReleaseInstance forgets it, turning redirection back on.
// The machine's files keep one system folder for both views, so the switch changes no path; it
// keeps the state its callers set and read.
class TZVFsRedirection {
 public:
  static TZVFsRedirection* GetInstance();
  static void ReleaseInstance();

  bool IsRedirectionEnabled() const { return enabled_; }
  // Each answers whether the switch is now in the state asked for; outside WOW64 there is no
  // redirection to turn on.
  bool EnableRedirection();
  bool DisableRedirection();

 private:
  bool enabled_ = false;
};

}  // namespace ZVBase
