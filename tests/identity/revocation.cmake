# The revocation database, over the embedded store (unit) and over a redis-server of the tests'
# own (redis).
moxel_test(revocation_db_test SOURCES revocation_db_test.cpp DEPS moxel_identity)
moxel_test(revocation_db_redis_test SOURCES revocation_db_test.cpp DEPS moxel_identity
  LABELS redis TIMEOUT 120)
target_compile_definitions(revocation_db_redis_test PRIVATE MOXEL_REVDB_REDIS)
