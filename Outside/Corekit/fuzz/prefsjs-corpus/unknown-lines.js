user_pref("dup", 1);
user_pref("dup", 2);
pref("x", 1);
user_pref("broken", );
user_pref("open", "no end);
€ÿ garbage
