#pragma once
// A small dialog on template 102 that behaves like the tool's at the window's edges: it sets its
// icon, starts the tool's three timers, keeps Escape and Enter from ending it, and draws the live
// view's empty track into the "Analog Axis" group box on every poll tick and paint.
#include "platform/cdialogex.h"
#include "platform/gdi.h"

class StandInDialog : public platform::CDialogEx {
 public:
  StandInDialog() : CDialogEx(platform::IDD_ZELVANE_DIALOG) {}

  bool OnInitDialog() override {
    SetIcon(platform::IDR_MAINFRAME, true);
    SetIcon(platform::IDR_MAINFRAME, false);
    EnableWindow(1001, false);
    EnableWindow(1002, false);
    // One picture at a time, in the place the switch prompt shares with it.
    ShowWindow(1024, false);
    ShowWindow(1027, false);
    timeBeginPeriod(1);
    SetTimer(2, 500);
    SetTimer(1, 30);
    SetTimer(5, 600);
    return true;
  }

  bool PreTranslateMessage(const platform::Msg& msg) override {
    return msg.message == platform::WM_KEYDOWN &&
           (msg.wParam == platform::VK_ESCAPE || msg.wParam == platform::VK_RETURN);
  }

  void OnTimer(platform::UINT_PTR id) override {
    if (id == 2) KillTimer(2);
    if (id == 1) DrawTrack();
  }

  void OnPaint() override {
    if (!IsIconic()) DrawTrack();
  }

 private:
  void DrawTrack() {
    using namespace platform;
    const Rect g = GetWindowRect(1006);
    const Rect d = GetWindowRect(GetParent(1006));
    const int bw = g.Width() - 23;
    const int bh = g.Height() - 50;
    Surface s = Host().CreateCompatibleSurface(bw, bh);
    s.SelectObject(CreatePen(PS_SOLID, 2, RGB(32, 32, 32)));
    s.SelectObject(CreateSolidBrush(RGB(184, 184, 184)));
    s.Rectangle(1, 1, bw, bh - 20);
    s.SelectObject(GetStockObject(NULL_PEN));
    s.SelectObject(CreateSolidBrush(RGB(248, 248, 248)));
    s.Rectangle(0, bh - 20, bw + 1, bh + 1);
    s.SelectObject(CreatePointFont(80, L"Arial"));
    s.SetBkMode(TRANSPARENT);
    s.SetTextColor(RGB(0, 0, 0));
    s.DrawText(L"Rest", Rect{3, bh - 20, 53, bh + 1}, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    Host().BitBlt(g.left - d.left + 4, g.top - d.top - 2, bw, bh, s, 0, 0);
  }
};
