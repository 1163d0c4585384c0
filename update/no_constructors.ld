/* update.exe runs no static constructor: its entry point calls main directly, and the empty __main
   of entry_win32.c runs nothing. So a constructor in any of its objects fails the link here,
   rather than never running. The table is a -1, the constructors, then a 0: 8 bytes when empty. */
ASSERT(___DTOR_LIST__ - ___CTOR_LIST__ == 8,
       "update.exe has a static constructor, which nothing would run: see entry_win32.c")
