# Where each folder of the product stands. A file includes headers of its own folder, of a lower
# floor, or of a folder listed as allowed beside it; never of a floor above, nor of the other
# program. "shared" folders serve both programs; "client" and "server" folders serve one.
#   folder | floor | program
set(LAYERING_FLOORS
    "protocol|0|shared"
    "net|0|shared"
    "handoff|0|client"
    "crypto|1|shared"
    "connection|1|client"
    "peer|1|client"
    "app/shell|1|client"
    "delivery|2|client"
    "app/privatechat|2|client"
    "app/session|2|client"
    "app/reconnect|2|client"
    "app/pacing|2|client"
    "app/silence|2|client"
    "app/identity|2|client"
    "app/trust|3|client"
    "app/peers|3|client"
    "app/roaming|3|client"
    "app/paths|4|client"
    "app/intake|4|client"
    "app/reliable|5|client"
    "app|6|client"
    "app/qt|7|client"
    "server/wire|1|server"
    "server/notify|1|server"
    "server/log|2|server"
    "server/registry|2|server"
    "server/loop|3|server"
    "server/relay|4|server"
    "server/sessions|4|server"
    "server/registration|5|server"
    "server/sets|5|server"
    "server/keys|5|server"
    "server/paths|5|server"
    "server|6|server")

# Includes sideways, between two folders of one floor, that are meant: "from>to".
set(LAYERING_SIDEWAYS_ALLOWED)

# Folders that hold no product code.
set(LAYERING_NOT_PRODUCT build tests bench docs scripts cmake .git .ci)
