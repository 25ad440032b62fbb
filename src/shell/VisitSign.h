// A sign of the visit under way besides the tray icon, for a person at the PC who never
// looks at the notification area (the bar at the top of the screen, CVisitBar). Told on
// the main window's thread, as the tray's states are shown.
#pragma once

class IVisitSign {
public:
    // The viewer (host byte order) is served since the tick (a GetTickCount value); told
    // again with every report of the same visit.
    virtual void ShowVisit(unsigned long viewer, unsigned long since) = 0;
    // The visit is over (or there was none).
    virtual void EndVisit() = 0;

protected:
    ~IVisitSign() = default;
};
