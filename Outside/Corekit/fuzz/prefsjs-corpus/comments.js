/* open
user_pref("x", 1);
*/ user_pref("y", 2);
// user_pref("z", 3);
