polanvik_unit_test(phone_protocol_test SOURCES phone_protocol_test.cpp LIBS polanvik_phone)
# The room's file also holds the LAN server's guess limiter.
polanvik_unit_test(phone_room_test SOURCES phone_room_test.cpp LIBS polanvik_server)
polanvik_unit_test(phone_dispatcher_test SOURCES phone_dispatcher_test.cpp LIBS polanvik_phone)
