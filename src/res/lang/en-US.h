// US English texts of the interface resources: the executable's own language. Every text
// here is matched character for character by support staff and scripts; change none.
// Chosen by lang/texts.h; holds #defines only.
#define VT_RC_LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US

// Tray menu (the popup's own title never shows: the menu opens the popup itself).
#define VT_TXT_MENU_TRAY        "&Tray"
#define VT_TXT_MENU_START       "&Start"
#define VT_TXT_MENU_SUSPEND     "S&uspend"
#define VT_TXT_MENU_DISCONNECT  "&Disconnect viewer"
#define VT_TXT_MENU_CONFIGURE   "&Configure ..."
#define VT_TXT_MENU_HELP        "&Help"
#define VT_TXT_MENU_ABOUT       "&About ..."
#define VT_TXT_MENU_EXIT        "&Exit"

// Tray tooltips: a first-version tray record holds 63 characters of them.
#define VT_TXT_TIP_CONNECTED    "Status: Connected\nRight/Left-click the icon to see the menu."
#define VT_TXT_TIP_WAITING      "Status: Waiting\nRight/Left-click the icon to see the menu."
#define VT_TXT_TIP_SUSPENDED    "Status: Suspended\nRight/Left-click the icon to see the menu."
#define VT_TXT_TIP_RETRYING     "Status: No port yet\nRight/Left-click the icon to see the menu."
#define VT_TXT_TIP_STRANDED     "Status: Sync stuck\nRight/Left-click the icon to see the menu."
#define VT_TXT_TIP_NEGOTIATING  "Status: Negotiating\nRight/Left-click the icon to see the menu."
// The tray record holds 127 characters: the program puts the product's name and a line
// break in front of the texts above. While a viewer is served the tooltip says who and
// since when instead: the product's name, the viewer's address, the time of day
// (formatted as the second text: hours, minutes).
#define VT_TXT_TIP_CONNECTED_TO "%s: connected to %s since %s\nRight/Left-click the icon to see the menu."
#define VT_TXT_TIP_TIME         "%02u:%02u"

// Balloons (at most 255 characters): a viewer's address comes in.
#define VT_TXT_BALLOON_CONNECTED "%s is controlling the handheld"
#define VT_TXT_BALLOON_LEFT      "%s is no longer controlling the handheld"

// The question before a viewer takes control (AskBeforeConnect): the viewer's address.
#define VT_TXT_ASK_CAPTION      "Vantrel-Bridge"
#define VT_TXT_ASK_TEXT         "The viewer at %s asks to control the handheld. Allow it?"
#define VT_TXT_ASK_ALLOW        "&Allow"
#define VT_TXT_ASK_DENY         "&Deny"
#define VT_TXT_ASK_SILENCE      "No answer within 15 seconds denies it."
// The same line counting the seconds left down from the question's time (the dialog's
// template holds it at 15).
#define VT_TXT_ASK_SILENCE_COUNT "No answer within %u seconds denies it."
#define VT_TXT_ASK_SILENCE_ONE  "No answer within 1 second denies it."

// The bar at the top of the screen while a viewer is in control: the viewer's address,
// the time of day its visit began (as the tooltip says it); its button ends the visit.
#define VT_TXT_BAR_TEXT         "%s is controlling the handheld since %s"
#define VT_TXT_BAR_DISCONNECT   "Disconnect"

#define VT_TXT_RAPI_DLL_LOAD_ERROR  "Error loading ActiveSync DLL. Make sure ActiveSync is installed !!"
#define VT_TXT_RAPI_INIT_FAILED     "Rapi Initialization failed"
#define VT_TXT_RAPI_INIT_TIMEOUT    "Rapi Initialization timeout error"
#define VT_TXT_RAPI_INIT_INCOMPLETE "Error completing RAPI initialization"

#define VT_TXT_APP_TITLE        "Vantrel-Bridge"

// Configure dialog. Its check box's text decides the dialog's width: the extra width
// (dialog units) widens the frames and the box and moves the buttons right.
#define VT_TXT_CFG_CAPTION      "Configure"
#define VT_TXT_OK               "OK"
#define VT_TXT_CANCEL           "Cancel"
#define VT_TXT_CFG_LOGGING      "Logging"
#define VT_TXT_CFG_ENABLE       "Enable Desktop Logging (Should normally be off)"
#define VT_TXT_CFG_BY_POLICY    "Greyed: set by your administrator."
#define VT_CFG_EXTRA_WIDTH      0
#define VT_TXT_CFG_PERSON       "The person at this PC"
#define VT_TXT_CFG_NOTIFY       "&Tell me when a viewer connects or leaves"
#define VT_TXT_CFG_ASK          "As&k me before a viewer takes control"

// About box.
#define VT_TXT_ABOUT_CAPTION    "About Vantrel-Bridge"
#define VT_TXT_ABOUT_FAMILY     "Vantrel-"
#define VT_TXT_ABOUT_EDITION    "Bridge"
#define VT_TXT_ABOUT_VERSION    "Version"
#define VT_TXT_ABOUT_BUILD      "Build"

// Splash picture.
#define VT_TXT_SPLASH_TITLE     "Vantrel-Bridge"
#define VT_TXT_SPLASH_VERSION   "Version "
#define VT_TXT_SPLASH_NOTICE_1  "All rights reserved."
#define VT_TXT_SPLASH_NOTICE_2  "Protected by copyright law and international treaties."
