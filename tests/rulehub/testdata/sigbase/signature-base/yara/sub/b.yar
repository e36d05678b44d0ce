rule sub_b { condition: true }
