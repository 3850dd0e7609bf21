user_pref("s", "a\"b\\c\u00e9\ud83d\ude00\x41");
user_pref('q', 'it\'s');
user_pref("n", -2147483648);
user_pref("b", false);