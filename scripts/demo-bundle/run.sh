# The demo's sample program: the image runs this file of its bundle (mounted at /usr/src/app).
# It serves a small page for the app screen and writes a line every second, as a machine's
# program would.
busybox httpd -p 127.0.0.1:18481 -h /usr/src/app/www
echo "sample program started; its page is on http://127.0.0.1:18481/"
i=0
while true; do
  i=$((i + 1))
  echo "reading $i: spindle $((1400 + i % 37)) rpm, temperature $((40 + i % 7)) C"
  sleep 1
done
