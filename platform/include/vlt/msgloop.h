// The thread message loop: message queues, thread timers, message-only
// windows with window procedures, and the message box of a program without a
// desktop.
//
// Each thread has at most one queue, created by its first call of
// GetMessage, PeekMessage, PostQuitMessage, SetTimer or CreateWindowEx; it
// goes away when the thread ends (its windows and timers with it). A waiting
// GetMessage sleeps in one poll of the queue's descriptors and wakes at once
// for a post from any thread; an idle thread costs nothing.
//
// Retrieval order, as on Windows: posted messages first, in the order they
// were posted; then WM_QUIT when PostQuitMessage was called; then WM_TIMER of
// a due timer. A timer never has more than one WM_TIMER waiting: a thread
// too busy to take them gets one, not a pile, and the timer keeps its phase.
// Filters (hWnd, wMsgFilterMin, wMsgFilterMax): a null hWnd takes messages of
// any window of the thread and thread messages; (HWND)-1 only thread
// messages; a window only its own. A range of 0, 0 takes every message.
//
// Test setting: VLT_TIMER_SCALE=N (a whole number of at least 1) divides the
// period of every timer set afterwards by N, down to 1 ms, so that a test sees
// a 5-second tick in 5 ms with VLT_TIMER_SCALE=1000.
#pragma once

#include "vlt/types.h"

struct HWND__;
using HWND = HWND__*;
struct HMENU__;
using HMENU = HMENU__*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // milliseconds since boot when the message was posted or made
  POINT pt;    // always 0, 0: there is no cursor
};
using LPMSG = MSG*;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

// The most messages a queue holds; a post beyond fails with
// ERROR_NOT_ENOUGH_QUOTA, as on Windows.
inline constexpr size_t kMaxPostedMessages = 10000;

// ---------------------------------------------------------------------------
// Messages.

// Waits for a message and removes it: > 0 for a message, 0 for WM_QUIT
// (lpMsg holds it, wParam the exit code), -1 with the last error for a null
// lpMsg (ERROR_INVALID_PARAMETER) or a window that is not one of this
// thread's (ERROR_INVALID_WINDOW_HANDLE).
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);

// As GetMessage without waiting: TRUE with a message, FALSE when there is
// none. wRemoveMsg: PM_REMOVE takes it out of the queue, PM_NOREMOVE leaves
// it there (a timer's WM_TIMER then stays due).
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);

// Posts a message to the queue of a thread, from any thread. FALSE with
// ERROR_INVALID_THREAD_ID when that thread has no queue, ERROR_NOT_ENOUGH_QUOTA
// when its queue is full. A posted WM_QUIT is an ordinary message.
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);

// Posts a message to a window's thread, from any thread; a null hWnd posts a
// thread message to the calling thread. FALSE with
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Makes the calling thread's next GetMessage return WM_QUIT with nExitCode,
// once no posted message is left before it.
void PostQuitMessage(int nExitCode);

// Calls the window procedure of the message's window, on the calling thread,
// and returns its result; 0 for a thread message (a WM_TIMER of a timer with
// a TIMERPROC calls that). 0 with ERROR_INVALID_WINDOW_HANDLE when the window
// no longer exists or belongs to another thread.
LRESULT DispatchMessageA(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);

// There are no keyboard messages to translate: FALSE.
BOOL TranslateMessage(const MSG* lpMsg);

// ---------------------------------------------------------------------------
// Thread timers.

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

inline constexpr UINT USER_TIMER_MINIMUM = 10;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// A thread timer of the calling thread: hWnd must be null (window timers
// are not supported: ERROR_INVALID_WINDOW_HANDLE) and nIDEvent is ignored.
// Returns the new timer's id, never 0; WM_TIMER messages with that id in
// wParam and lpTimerFunc in lParam come to this thread's queue every uElapse
// milliseconds (at least USER_TIMER_MINIMUM, at most USER_TIMER_MAXIMUM,
// before VLT_TIMER_SCALE divides it), first one period after the call. 0
// with the last error when it cannot be made.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);

// Ends a timer of the calling thread; a WM_TIMER of it not yet taken is not
// delivered. FALSE with ERROR_INVALID_PARAMETER for an id that is no timer of
// this thread.
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// ---------------------------------------------------------------------------
// Message-only windows. A window belongs to the thread that made it; its
// procedure runs on that thread for the messages DispatchMessage hands it,
// and for WM_NCCREATE, WM_CREATE, WM_DESTROY and WM_NCDESTROY, which its
// creation and destruction send.

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HANDLE hIcon;
  HANDLE hCursor;
  HANDLE hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};
struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HANDLE hIcon;
  HANDLE hCursor;
  HANDLE hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

// What WM_NCCREATE and WM_CREATE carry in lParam.
struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy, cx, y, x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

// The parent that makes a window message-only.
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3));

inline constexpr int GWLP_USERDATA = -21;

// Registers a window class for the whole process; only lpfnWndProc and
// lpszClassName are used (names compare without regard to case). Returns a
// nonzero atom, or 0 with ERROR_CLASS_ALREADY_EXISTS or
// ERROR_INVALID_PARAMETER (no procedure or name).
ATOM RegisterClassA(const WNDCLASSA* lpWndClass);
ATOM RegisterClassW(const WNDCLASSW* lpWndClass);

// Creates a message-only window of the calling thread: hWndParent must be
// HWND_MESSAGE or null (there is no desktop, so a top-level window is one
// too). The procedure gets WM_NCCREATE (FALSE fails the creation) and then
// WM_CREATE (-1 fails it) with a CREATESTRUCTW whose lpCreateParams is
// lpParam. Position, size, styles, menu and name are kept nowhere. Null with
// ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_PARAMETER (another parent) or,
// when the procedure refused, ERROR_SUCCESS unless it set an error.
HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                     int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam);
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam);

// Sends WM_DESTROY and WM_NCDESTROY and destroys the window; only its own
// thread may (ERROR_ACCESS_DENIED otherwise), ERROR_INVALID_WINDOW_HANDLE for
// no window. Messages still posted to it are no longer dispatched.
BOOL DestroyWindow(HWND hWnd);

// The default answers: TRUE to WM_NCCREATE, DestroyWindow for WM_CLOSE, 0 to
// everything else.
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// TRUE while hWnd is a window of any thread.
BOOL IsWindow(HWND hWnd);

// The value a window keeps for its owner; only GWLP_USERDATA (else 0 with
// ERROR_INVALID_PARAMETER). Set returns the previous value; both give 0 with
// ERROR_INVALID_WINDOW_HANDLE for no window.
LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex);
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);

// ---------------------------------------------------------------------------
// Message boxes, for programs without a desktop: the caption and the text go
// to standard error as "caption: text" on a line of their own, and the box
// returns at once with its default button. Buttons by uType & 0xF: MB_OK,
// MB_OKCANCEL, MB_ABORTRETRYIGNORE, MB_YESNOCANCEL, MB_YESNO, MB_RETRYCANCEL,
// MB_CANCELTRYCONTINUE; the default is the first unless MB_DEFBUTTON2 or
// MB_DEFBUTTON3 names one it has. Icon and modality flags are accepted. 0
// with ERROR_INVALID_PARAMETER for another set of buttons. A null caption is
// "Error", as on Windows.

inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_RETRYCANCEL = 0x5;
inline constexpr UINT MB_CANCELTRYCONTINUE = 0x6;
inline constexpr UINT MB_ICONHAND = 0x10;
inline constexpr UINT MB_ICONERROR = MB_ICONHAND;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr UINT MB_ICONASTERISK = 0x40;
inline constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
inline constexpr UINT MB_DEFBUTTON1 = 0x000;
inline constexpr UINT MB_DEFBUTTON2 = 0x100;
inline constexpr UINT MB_DEFBUTTON3 = 0x200;
inline constexpr UINT MB_APPLMODAL = 0x0000;
inline constexpr UINT MB_SYSTEMMODAL = 0x1000;
inline constexpr UINT MB_TASKMODAL = 0x2000;
inline constexpr UINT MB_SETFOREGROUND = 0x10000;
inline constexpr UINT MB_TOPMOST = 0x40000;
inline constexpr UINT MB_SERVICE_NOTIFICATION = 0x200000;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDTRYAGAIN = 10;
inline constexpr int IDCONTINUE = 11;

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
