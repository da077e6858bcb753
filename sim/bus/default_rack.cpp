// The built-in rack, served when RACKAGENT_RACK is unset: the blade's server enclosure
// with its two links, its units, fuses and network sides, and two power enclosures of
// its group with six supply bays each, some occupied; one supply runs close to its
// thresholds. A third power enclosure belongs to another group and is not the agent's.
// It is read by the same parser as any description, so it obeys the documented schema.
#include "sim_internal.h"

namespace sim {

// Supplies a complete rack description as one constant JSON text. The raw literal ends only at the
// closing parenthesis followed by json and a quote, so quotes and inner parentheses, as in "Power
// Enclosure C (row 5)", need no escapes. Hexadecimal values are quoted because JSON numbers cannot
// be hexadecimal, and remarks are "comment" members because JSON has no comment syntax. In
// enclosure 0x0030, the supply in bay 3 sits one below both degraded levels, 49 against 50 and 44
// against 45, while bay 6 is described but marked not present. Enclosure 0x0040 has group 5, the
// others 4.
const char* const kDefaultRack = R"json({
  "comment": "built-in default rack",
  "self": {"enclosure": "0x0020", "busAddress": "0xB4"},
  "enclosures": [
    {
      "role": "server", "address": "0x0020", "typeCode": "0x0002", "group": 4,
      "name": "BLENC-01", "revision": "1.25", "links": ["0x0030", "0x0032"],
      "attributes": {"2": "RACK-0042", "3": "Blade Enclosure 1", "4": "blade-host-03",
                     "5": "DC-East Row 4", "6": "on"},
      "bays": 8,
      "blades": [{"bay": 1}, {"bay": 2}, {"bay": 3}, {"bay": 5}],
      "fusesBlown": [],
      "networkLinks": {"A": true, "B": true},
      "units": [
        {"index": 147,
         "text5": ["RK2201-R21", "SRX4420ABC"], "chassis": [1, 8, 3],
         "text7": ["Server Blade", "Blade Server RB-20", "RB20-0147-A", "", "SRX4420ABC"]},
        {"index": 2,
         "text5": ["EN-2200-SB", "SN-ENC-0001"], "chassis": [2, 8, 1],
         "fru": ["", "Signal Backplane", "SB0001X", "RK2150-R01", "", "0x4131", "0x05b03b07"],
         "text7": ["Enclosure", "Blade Enclosure BE-8", "BE8-0001-R", "", "SN-ENC-0001"]},
        {"index": 3, "fru": ["", "Power Backplane A", "PBA0007", "RK2151-R01", "", "0x4132", "0x05b03b09"]},
        {"index": 4, "fru": ["", "Power Backplane B", "PBB0008", "RK2151-R02", "", "0x4132", "0x05b03b09"]},
        {"index": 1, "fru": ["", "Management Processor", "MP00117", "RK2160-R01", "", "0x4231", "0x06b01b20"]},
        {"index": 5,
         "text5": ["NS-B-500", "NSB5000X1"],
         "fru": ["", "Network Side B", "NSB5000X1", "RK2170-R01", "", "0x4131", "0x05b04b02"],
         "text7": ["Interconnect", "GbE Switch B", "GBE-SW-B", "", "NSB5000X1"]},
        {"index": 6,
         "text5": ["NS-A-500", "NSA5000X7"],
         "fru": ["", "Network Side A", "NSA5000X7", "RK2170-R01", "", "0x4131", "0x05b04b02"],
         "text7": ["Interconnect", "GbE Switch A", "GBE-SW-A", "", "NSA5000X7"]},
        {"index": 7, "fru": ["", "Upper Side B", "USB0701", "RK2180-R01", "", "0x4130", "0x05b02b11"]},
        {"index": 8, "fru": ["", "Upper Side A", "USA0801", "RK2180-R02", "", "0x4130", "0x05b02b11"]},
        {"index": 9, "fru": ["", "Lower Side B", "LSB0901", "RK2181-R01", "", "0x4130", "0x05b02b14"]},
        {"index": 10, "fru": ["", "Lower Side A", "LSA1001", "RK2181-R02", "", "0x4130", "0x05b02b14"]}
      ]
    },
    {
      "role": "power", "address": "0x0030", "typeCode": "0x0003", "group": 4,
      "name": "PWR-ENC-A", "revision": "2.05", "links": ["0x0020", "0x0032"],
      "attributes": {"3": "Power Enclosure A", "6": "on"},
      "bays": 6,
      "powerStatus": {"byte15": 1, "byte16": 0},
      "units": [
        {"index": 11, "fru": ["", "Power Management Module", "PMA1100", "RK2190-R01", "PM-A", "0x4131", "0x05b03b07"]},
        {"index": 12,
         "text5": ["PE-3000-A", "PEA120001"], "chassis": [3, 6, 1],
         "fru": ["", "Power Backplane", "PBP1201", "RK2191-R01", "PB-REV-C", "0x4133", "0x05b03b07"],
         "text7": ["Power", "Power Enclosure PE-3000", "PE3000-A", "", "PEA120001"]}
      ],
      "supplies": [
        {"bay": 1, "valueA": 208000, "valueB": 12000, "factor": 1500,
         "levelA": {"value": 40, "degraded": 50, "failed": 60},
         "levelB": {"value": 30, "degraded": 45, "failed": 55}, "revision": "1.07",
         "text7": ["Power Supply", "Power Supply 3000W", "PS3000-AC", "", "PSA1000101"]},
        {"bay": 2, "valueA": 207500, "valueB": 12100, "factor": 1500,
         "levelA": {"value": 41, "degraded": 50, "failed": 60},
         "levelB": {"value": 31, "degraded": 45, "failed": 55}, "revision": "1.07",
         "text7": ["Power Supply", "Power Supply 3000W", "PS3000-AC", "", "PSA1000102"]},
        {"bay": 3, "valueA": 209200, "valueB": 11900, "factor": 1500,
         "levelA": {"value": 49, "degraded": 50, "failed": 60},
         "levelB": {"value": 44, "degraded": 45, "failed": 55}, "revision": "1.05",
         "comment": "runs close to its thresholds",
         "text7": ["Power Supply", "Power Supply 3000W", "PS3000-AC", "", "PSA1000103"]},
        {"bay": 5, "valueA": 208100, "valueB": 12000, "factor": 1500,
         "levelA": {"value": 38, "degraded": 50, "failed": 60},
         "levelB": {"value": 29, "degraded": 45, "failed": 55}, "revision": "1.07",
         "text7": ["Power Supply", "Power Supply 3000W", "PS3000-AC", "", "PSA1000105"]},
        {"bay": 6, "present": false, "valueA": 208000, "valueB": 12000, "factor": 1500,
         "levelA": {"value": 40, "degraded": 50, "failed": 60},
         "levelB": {"value": 30, "degraded": 45, "failed": 55}, "revision": "1.07",
         "comment": "on the shelf: put it in with supply-inserted",
         "text7": ["Power Supply", "Power Supply 3000W", "PS3000-AC", "", "PSA1000106"]}
      ]
    },
    {
      "role": "power", "address": "0x0032", "typeCode": "0x0003", "group": 4,
      "name": "PWR-ENCLOSURE-B2", "revision": "2.05", "links": ["0x0030"],
      "attributes": {"3": "", "6": "on"},
      "bays": 6,
      "powerStatus": {"byte15": 1, "byte16": 0},
      "units": [
        {"index": 11, "fru": ["", "Power Management Module", "PMB1100", "RK2190-R01", "PM-B", "0x4131", "0x05b03b08"]},
        {"index": 12,
         "text5": ["PE-3000-B", "PEB120002"], "chassis": [3, 6, 2],
         "fru": ["", "Power Backplane", "PBP1202", "RK2191-R01", "PB-REV-C", "0x4133", "0x05b03b08"],
         "text7": ["Power", "Power Enclosure PE-3000", "PE3000-B", "", "PEB120002"]}
      ],
      "supplies": [
        {"bay": 1, "valueA": 206000, "valueB": 12000, "factor": 1500,
         "levelA": {"value": 39, "degraded": 50, "failed": 60},
         "levelB": {"value": 28, "degraded": 45, "failed": 55}, "revision": "1.07",
         "text7": ["Power Supply", "Power Supply 3000W", "PS3000-AC", "", "PSB1000201"]},
        {"bay": 2, "valueA": 206400, "valueB": 12050, "factor": 1500,
         "levelA": {"value": 40, "degraded": 50, "failed": 60},
         "levelB": {"value": 29, "degraded": 45, "failed": 55}, "revision": "1.07",
         "text7": ["Power Supply", "Power Supply 3000W", "PS3000-AC", "", "PSB1000202"]},
        {"bay": 4, "valueA": 205900, "valueB": 11950, "factor": 1500,
         "levelA": {"value": 42, "degraded": 50, "failed": 60},
         "levelB": {"value": 30, "degraded": 45, "failed": 55}, "revision": "1.06",
         "text7": ["Power Supply", "Power Supply 3000W", "PS3000-AC", "", "PSB1000204"]}
      ]
    },
    {
      "role": "power", "address": "0x0040", "typeCode": "0x0003", "group": 5,
      "name": "PWR-ENC-C", "revision": "2.05",
      "attributes": {"3": "Power Enclosure C (row 5)", "6": "on"},
      "supplies": [
        {"bay": 1, "valueA": 208000, "valueB": 12000, "factor": 1500,
         "levelA": {"value": 40, "degraded": 50, "failed": 60},
         "levelB": {"value": 30, "degraded": 45, "failed": 55},
         "text7": ["Power Supply", "Power Supply 3000W", "PS3000-AC", "", "PSC1000401"]}
      ]
    }
  ]
})json";

}  // namespace sim
