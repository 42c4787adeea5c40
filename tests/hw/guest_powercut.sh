# The power-cut runs of the test guest, sourced by guest_init.sh when the kernel command line has
# acqd_hw_mode= (record or append).  data/ is the ext4 file system on the virtio disk /dev/vda,
# made on the host.  Both sensors record into a.dat and b.dat with the data types and formats
# the command line gives (acqd_hw_type_a=, acqd_hw_format_a=, the same for b).
# - record: once both files have records the guest says "@@ask cut" and carries on recording
#   until the host kills QEMU: the power cut.
# - append: the disk as the cut left it (the kernel replays its journal when mounting); a new
#   recording into each file, "@@ask mark" once both have grown, then an orderly stop, sync and
#   power off.  The log lines of the tail repairs go out as "@@ append repaired ...".

MODE=$(arg acqd_hw_mode)
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
    virtio_blk crc16 mbcache jbd2 crc32c_generic ext4; do
  insmod /lib/modules/$module.ko || say boot insmod-failed $module
done
wait_for 30 test -b /dev/vda || fail disk no-vda
mount -t ext4 /dev/vda "$WORK/data" || fail disk mount

disk_entry() {  # UIN NAME DATATYPE FORMAT
  echo "\"$1\": {\"start\": 1, \"fileName\": \"$2\", \"command\": \"0000000053030101$3\", \"structFormat\": \"$4\"}"
}
grown() { at_least a "$(( BASE_A + $1 ))" && at_least b "$(( BASE_B + $1 ))"; }

BASE_A=$(size_of a)
BASE_B=$(size_of b)
say "$MODE" sizes "$BASE_A $BASE_B"
cp /bin/acqd "$WORK/acqd"
start_acqd root "$WORK"
wait_for 60 listed 5001 && wait_for 10 listed 5002 || fail "$MODE" listed
request "{$(disk_entry 5001 a "$(arg acqd_hw_type_a)" "$(arg acqd_hw_format_a)"), $(disk_entry 5002 b "$(arg acqd_hw_type_b)" "$(arg acqd_hw_format_b)")}"
if [ "$MODE" = record ]; then
  wait_for 30 grown 32 || fail record no-records
  echo "@@ask cut"
  while :; do usleep 100000; done  # until the power goes
fi
wait_for 30 grown 1600 || fail append no-records
ask mark
request "{$(stop_entry 5001), $(stop_entry 5002)}"
stop_acqd append
say append repaired "$(grep -h 'cut from its end' "$WORK"/logs/*.log | tr '\n' ' ')"
sync
umount "$WORK/data" || fail append umount
say end ok
poweroff -f
