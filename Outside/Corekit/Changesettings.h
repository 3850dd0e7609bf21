#pragma once
// Corekit's unit for live system settings (SystemParametersInfo's SET actions).
namespace Changesettings {

// Puts a setting in force for the current user through SystemParametersInfo, after recording
// in the running backup session the value of the user's hive it changes. Refused (False,
// nothing changed) outside a backup session, while the journal discards, and for an action that
// Corekit does not know. Known: the submenu delay (107, the value in milliseconds), and the
// visual effects dragging full windows (37), font smoothing (75), window animation (73, passed
// as an animation record of size 8 with `value`), and the UI effects menu animation (0x1003),
// combo box animation (0x1005), list box smooth scrolling (0x1007), gradient captions (0x1009),
// selection fade (0x1015), tooltip animation (0x1017), cursor shadow (0x101B) and menu drop
// shadow (0x1025), each on when `value` is not 0.
bool ChangeSetting(unsigned action, int value);

}  // namespace Changesettings
