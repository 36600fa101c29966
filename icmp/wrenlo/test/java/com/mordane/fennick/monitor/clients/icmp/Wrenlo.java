package com.mordane.fennick.monitor.clients.icmp;

import java.nio.charset.StandardCharsets;

/**
 * A test stand-in for the monitoring product's class: the native methods of
 * libwrenlo.so and the fields that recvIcmpPkt sets. Run with the library's
 * path; pings 127.0.0.1 and ::1 and exits 0, 77 without raw sockets, else 1.
 */
public class Wrenlo {
  public String recvHost;
  public byte[] recvPkt = new byte[64];
  public int recvPktlen;
  public int recvRtt;
  public short recvSequence;

  public static native void setDebug(int debugval);
  public static native int getBatchSize();
  public native void setoptionQuiet(int quietval);
  public native int openIcmpSocket();
  public native void closeIcmpSocket(int sockfd);
  public native int sendIcmpPkt(int sockfd, String host, byte[] pkt, int pktlen, short ident, short sequence);
  public native int recvIcmpPkt(int sockfd, short ident, int secstimeout, int msecstimeout);
  public static native int pingbatch(String[] hosts, int npkts, int pktlen, int[] pktloss, int[] avgrtt);

  private static void check(boolean ok, String what) {
    if (!ok) {
      System.out.println("FAILED: " + what);
      System.exit(1);
    }
  }

  public static void main(String[] args) {
    System.load(args[0]);
    check(getBatchSize() == 1024, "getBatchSize");
    Wrenlo w = new Wrenlo();
    int fd = w.openIcmpSocket();
    if (fd < 0) {
      System.out.println("SKIP: raw ICMP sockets cannot be opened here (not root)");
      System.exit(77);
    }
    short ident = (short) (ProcessHandle.current().pid() ^ 0x2468);
    byte[] payload = "from the java side".getBytes(StandardCharsets.US_ASCII);
    check(w.sendIcmpPkt(fd, "127.0.0.1", payload, payload.length, ident, (short) 5) == 0, "sendIcmpPkt");
    check(w.recvIcmpPkt(fd, ident, 5, 0) == 0, "recvIcmpPkt");
    check("127.0.0.1".equals(w.recvHost), "recvHost " + w.recvHost);
    check(w.recvPktlen == payload.length, "recvPktlen " + w.recvPktlen);
    check(w.recvSequence == 5, "recvSequence " + w.recvSequence);
    check(w.recvRtt >= 0, "recvRtt " + w.recvRtt);
    check(new String(w.recvPkt, 0, w.recvPktlen, StandardCharsets.US_ASCII).equals("from the java side"), "recvPkt");
    w.closeIcmpSocket(fd);
    int[] loss = {-9, -9};
    int[] avg = {-9, -9};
    check(pingbatch(new String[] {"127.0.0.1", "::1"}, 2, 16, loss, avg) == 0, "pingbatch");
    check(loss[0] == 0 && loss[1] == 0, "loss " + loss[0] + " " + loss[1]);
    check(avg[0] >= 0 && avg[1] >= 0, "avgrtt " + avg[0] + " " + avg[1]);
    System.out.println("OK");
  }
}
