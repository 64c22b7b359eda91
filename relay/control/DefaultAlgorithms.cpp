#include "relay/control/DefaultAlgorithms.h"

namespace
{
constexpr const char* kBic =
    "BIC TCP: Binary Increase Congestion Control.\n"
    "Lisong Xu, Khaled Harfoush and Injong Rhee,\n"
    "\"Binary Increase Congestion Control (BIC) for Fast Long-Distance Networks\",\n"
    "Proceedings of IEEE INFOCOM 2004, Hong Kong, March 2004.\n"
    "Department of Computer Science, North Carolina State University.\n"
    "After a loss the window is searched for between the last window without\n"
    "loss and the window at which the loss happened, by binary search:\n"
    "each step moves to the midpoint of the two.\n"
    "Steps larger than a fixed maximum are cut to that maximum (additive\n"
    "increase), and above the last maximum the window probes slowly and then\n"
    "faster (max probing).\n"
    "It was the default congestion control of Linux from 2.6.8 to 2.6.18.";

constexpr const char* kCubic =
    "CUBIC TCP.\n"
    "Sangtae Ha, Injong Rhee and Lisong Xu,\n"
    "\"CUBIC: A New TCP-Friendly High-Speed TCP Variant\",\n"
    "ACM SIGOPS Operating Systems Review, vol. 42, no. 5, pp. 64-74, July 2008.\n"
    "An earlier version by Injong Rhee and Lisong Xu was presented at\n"
    "PFLDnet 2005 (Third International Workshop on Protocols for Fast\n"
    "Long-Distance Networks), Lyon, France, February 2005.\n"
    "Department of Computer Science, North Carolina State University.\n"
    "CUBIC is a successor of BIC TCP. Its window grows as a cubic function\n"
    "of the time elapsed since the last congestion event, with the inflection\n"
    "point set at the window size just before that event.\n"
    "The growth therefore does not depend on the round-trip time, which makes\n"
    "flows with different round-trip times share a link more fairly.\n"
    "Near the last maximum the window grows slowly (concave region), and\n"
    "beyond it grows faster and faster (convex region) to probe for more\n"
    "bandwidth.\n"
    "In a TCP-friendly region it grows at least as fast as standard TCP would.\n"
    "It has been the default congestion control of Linux since 2.6.19.\n"
    "It was later described in RFC 8312 (2018).";

constexpr const char* kHighSpeed =
    "HighSpeed TCP.\n"
    "Sally Floyd, \"HighSpeed TCP for Large Congestion Windows\",\n"
    "RFC 3649, Experimental, Internet Engineering Task Force, December 2003.\n"
    "The increase and decrease parameters depend on the current window,\n"
    "so that large windows grow faster and back off less than standard TCP.";

constexpr const char* kHtcp = "H-TCP: Hamilton TCP.\n"
                              "Douglas Leith and Robert Shorten,\n"
                              "\"H-TCP: TCP for high-speed and long-distance networks\",\n"
                              "Proceedings of PFLDnet 2004, Argonne, Illinois, February 2004.\n"
                              "Hamilton Institute, National University of Ireland, Maynooth.";

constexpr const char* kHybla =
    "TCP Hybla.\n"
    "Carlo Caini and Rosario Firrincieli,\n"
    "\"TCP Hybla: a TCP enhancement for heterogeneous networks\",\n"
    "International Journal of Satellite Communications and Networking,\n"
    "vol. 22, no. 5, pp. 547-566, 2004.\n"
    "DEIS, University of Bologna.\n"
    "Hybla removes the penalty of connections with long round-trip times,\n"
    "such as satellite links, by scaling the window increase as if the\n"
    "connection had a fixed reference round-trip time.";

constexpr const char* kIllinois =
    "TCP-Illinois.\n"
    "Shao Liu, Tamer Basar and R. Srikant,\n"
    "\"TCP-Illinois: A loss- and delay-based congestion control algorithm\n"
    "for high-speed networks\",\n"
    "Performance Evaluation, vol. 65, no. 6-7, pp. 417-440, 2008.\n"
    "An earlier version appeared in the proceedings of VALUETOOLS 2006.\n"
    "University of Illinois at Urbana-Champaign.\n"
    "Loss decides whether the window grows or shrinks, as in standard TCP;\n"
    "the queueing delay decides by how much: the additive increase is large\n"
    "while the delay is small and small when the delay grows, and the\n"
    "decrease factor grows with the delay.";

constexpr const char* kLp =
    "TCP-LP: TCP Low Priority.\n"
    "Aleksandar Kuzmanovic and Edward W. Knightly,\n"
    "\"TCP-LP: A Distributed Algorithm for Low Priority Data Transfer\",\n"
    "Proceedings of IEEE INFOCOM 2003, San Francisco, April 2003.\n"
    "A longer version:\n"
    "Aleksandar Kuzmanovic and Edward W. Knightly,\n"
    "\"TCP-LP: Low-Priority Service via End-Point Congestion Control\",\n"
    "IEEE/ACM Transactions on Networking, vol. 14, no. 4, pp. 739-752,\n"
    "August 2006.\n"
    "Department of Electrical and Computer Engineering, Rice University.\n"
    "\n"
    "TCP-LP is meant for bulk transfers that should use only the bandwidth\n"
    "that other traffic leaves unused, such as backups, software updates\n"
    "or the prefetching of web pages.\n"
    "It runs at the sender only and needs no support from routers or from\n"
    "the receiver.\n"
    "\n"
    "Congestion is detected early, from one-way delays rather than from\n"
    "losses: the sender estimates the smallest and the largest one-way\n"
    "delay of the connection from the time stamps of the packets, and\n"
    "takes a smoothed one-way delay above a threshold between the two as\n"
    "the sign of a building queue.\n"
    "\n"
    "On the first such sign the window is halved and an inference time-out\n"
    "starts. When another early sign comes before the time-out has run out,\n"
    "the window drops to one packet. Without further signs the window grows\n"
    "again as in standard TCP.\n"
    "\n"
    "Since TCP-LP reacts to congestion before flows of standard TCP see any\n"
    "loss, it yields to them and stays nearly invisible to them, while it\n"
    "still uses the capacity of an idle path.";

constexpr const char* kScalable =
    "Scalable TCP.\n"
    "Tom Kelly, \"Scalable TCP: Improving Performance in Highspeed\n"
    "Wide Area Networks\",\n"
    "ACM SIGCOMM Computer Communication Review, vol. 33, no. 2, pp. 83-91,\n"
    "April 2003.\n"
    "The window grows by a fixed fraction per acknowledgement and shrinks by 1/8 on loss.";

constexpr const char* kVegas =
    "TCP Vegas.\n"
    "Lawrence S. Brakmo and Larry L. Peterson,\n"
    "\"TCP Vegas: End to End Congestion Avoidance on a Global Internet\",\n"
    "IEEE Journal on Selected Areas in Communications, vol. 13, no. 8,\n"
    "pp. 1465-1480, October 1995.\n"
    "An earlier version:\n"
    "Lawrence S. Brakmo, Sean W. O'Malley and Larry L. Peterson,\n"
    "\"TCP Vegas: New Techniques for Congestion Detection and Avoidance\",\n"
    "Proceedings of ACM SIGCOMM '94, London, August 1994.\n"
    "Department of Computer Science, University of Arizona.\n"
    "\n"
    "Vegas avoids congestion instead of provoking it: it watches the\n"
    "round-trip time and keeps only a small number of packets queued in\n"
    "the network.\n"
    "\n"
    "The sender keeps the smallest round-trip time it has measured as the\n"
    "base round-trip time. The expected throughput is the window divided\n"
    "by the base round-trip time, the actual throughput the window divided\n"
    "by the measured round-trip time. The difference of the two, expressed\n"
    "in packets, estimates how many of the connection's packets wait in\n"
    "queues.\n"
    "\n"
    "Once per round-trip time the window grows by one packet while that\n"
    "estimate is below a lower threshold (alpha), shrinks by one packet\n"
    "while it is above an upper threshold (beta), and stays as it is in\n"
    "between.\n"
    "\n"
    "Vegas also changes slow start, which doubles the window only every\n"
    "other round-trip time and ends as soon as queueing is seen, and it\n"
    "retransmits earlier, checking fine-grained timers when a duplicate\n"
    "acknowledgement arrives.";

constexpr const char* kVeno =
    "TCP Veno.\n"
    "Cheng Peng Fu and Soung C. Liew,\n"
    "\"TCP Veno: TCP Enhancement for Transmission Over Wireless Access Networks\",\n"
    "IEEE Journal on Selected Areas in Communications, vol. 21, no. 2,\n"
    "pp. 216-228, February 2003.\n"
    "Department of Information Engineering, The Chinese University of Hong Kong.\n"
    "Veno combines Vegas and Reno: it estimates the backlog in the network as\n"
    "Vegas does, and on a loss with a small backlog it takes the loss as a\n"
    "random (wireless) loss and cuts the window by only a fifth.";

constexpr const char* kWestwood =
    "TCP Westwood+.\n"
    "Luigi A. Grieco and Saverio Mascolo,\n"
    "\"Performance evaluation and comparison of Westwood+, New Reno, and Vegas\n"
    "TCP congestion control\",\n"
    "ACM SIGCOMM Computer Communication Review, vol. 34, no. 2, pp. 25-38,\n"
    "April 2004.\n"
    "Politecnico di Bari, Italy.\n"
    "The original TCP Westwood:\n"
    "Saverio Mascolo, Claudio Casetti, Mario Gerla, M. Y. Sanadidi and\n"
    "Ren Wang, \"TCP Westwood: Bandwidth Estimation for Enhanced Transport\n"
    "over Wireless Links\",\n"
    "Proceedings of ACM MobiCom 2001, Rome, July 2001.\n"
    "\n"
    "The sender estimates the bandwidth available to the connection from\n"
    "the rate of returning acknowledgements. After a loss, instead of\n"
    "halving the window, it sets the slow-start threshold (and, after a\n"
    "time-out, the window) to the product of that estimate and the\n"
    "smallest round-trip time measured.\n"
    "Westwood+ samples the acknowledgement rate once per round-trip time,\n"
    "which keeps the estimate correct when acknowledgements are compressed\n"
    "on the reverse path.";

constexpr const char* kYeah =
    "YeAH-TCP: Yet Another Highspeed TCP.\n"
    "Andrea Baiocchi, Angelo P. Castellani and Francesco Vacirca,\n"
    "\"YeAH-TCP: Yet Another Highspeed TCP\",\n"
    "Proceedings of PFLDnet 2007, Los Angeles, California, February 2007.\n"
    "INFOCOM Department, University of Rome \"La Sapienza\".";
} // namespace

const AlgorithmRow DefaultAlgorithms[] = {
    {"default", "Default congestion control and avoidance for guest operation system", ""},
    {"reno", "Well known and widely used congestion control algorithm", ""},
    {"bic", "Binary Increase Congestion Control for Fast, Long Distance Networks", kBic},
    {"cubic", "CUBIC: A New TCP-Friendly High-Speed TCP Variant", kCubic},
    {"highspeed", "HighSpeed TCP for Large Congestion Windows (RFC 3649), Sally Floyd", kHighSpeed},
    {"htcp", "H-TCP: TCP for high-speed and long-distance networks", kHtcp},
    {"hybla", "TCP-Hybla: A TCP Enhancement for Heterogeneous Networks", kHybla},
    {"illinois",
     "TCP-Illinois: A Loss and Delay-Based Congestion Control Algorithm for High-Speed Networks",
     kIllinois},
    {"lp", "TCP Low Priority (TCP-LP)", kLp},
    {"scalable", "Scalable TCP: Improving Performance in Highspeed Wide Area Networks, Tom Kelly",
     kScalable},
    {"vegas", "TCP Vegas: End to end congestion avoidance on a global internet.", kVegas},
    {"veno", "TCP Veno: TCP Enhancement for Transmission over Wireless Access Networks.", kVeno},
    {"westwood", "TCP Westwood+: end-to-end bandwidth estimation for TCP", kWestwood},
    {"yeah", "YeAH TCP", kYeah},
    {nullptr, nullptr, nullptr},
};
