# Tests that each start hundreds of driver processes never run beside one another: together on
# two cores they only measure the machine. Read by ctest after the tests were discovered.
set_tests_properties("OperatedBinary.ServesAThousandSessionsFromASoftLimitOf1024" "FaultyService.CrowdComesAndGoesAtOnce"
                     PROPERTIES RESOURCE_LOCK driver_process_crowd)
