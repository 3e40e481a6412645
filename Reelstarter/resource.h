// Resource and control ids of Reelstarter.
#pragma once

#define IDI_REELSTARTER 5
#define IDD_REELSTARTER_DIALOG 102

#define IDC_PRESET 1000
#define IDC_HEIGHT 1001
#define IDC_WIDTH 1002
#define IDC_FRAME_RATE 1003
#define IDC_AVI_FORMAT 1004
