/*
 * Gives the framework test's dialog and control identifiers distinct numbers, 9001 to 9005.
 */
#pragma once
#define IDD_FW_TEST 9001
#define IDC_FW_CHECK 9002
#define IDC_FW_TEXT 9003
#define IDC_FW_LINK 9004
#define IDC_FW_PLAIN 9005
